/*
 * Implements the `wait` and `join` commands and the two text helpers they share with the tests.
 * Both commands parse their flags, open their output, and wait for the local server to answer
 * before anything else. Joining then asks for the setup state, posts the peer's URL and the token
 * to the local server, which does the actual join, and polls the replication progress. Once the
 * join is accepted the command ends with 0, even if the catch-up outlasts its timeout.
 */
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "app/config/config.h"
#include "app/config/names.h"
#include "app/nodecli/commands.h"
#include "app/nodecli/local_api.h"
#include "lib/base/duration.h"
#include "lib/base/strings.h"
#include "lib/flags/flags.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::app::nodecli {

namespace {

using namespace std::chrono_literals;

constexpr auto kJoinWaitUp = 90s;
// Longer than the client's usual limit, since the local server answers this request only with the
// outcome of the join.
constexpr auto kJoinRequestTimeout = 90s;
// Progress is polled every 2 s but printed at most every 10 s, so about every fifth poll gives a
// line.
constexpr auto kProgressEvery = 10s;
constexpr auto kPollEvery = 2s;
constexpr const char* kExampleURL = "http://192.168.1.10:8080";

// Parses the flags; an exit status when the command ends here (2: unreadable, 0: help).
std::optional<int> ParseFlags(flags::FlagSet& set, const std::vector<std::string>& args) {
  // The flag pointers the callers hold have their defaults until this succeeds, so they are read
  // only afterwards.
  auto parsed = set.Parse(args);
  if (parsed) return std::nullopt;
  if (parsed.error().Is(flags::kErrHelp)) {
    std::fputs(set.Usage().c_str(), stderr);
    return 0;
  }
  std::fprintf(stderr, "%s\n%s", parsed.error().Message().c_str(), set.Usage().c_str());
  return 2;
}

// Puts text in double quotes for a message, with control characters made visible: a tab becomes
// \x09 and a"b becomes "a\"b". Bytes from 0x20 up, UTF-8 included, pass unchanged.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Shows how far this node has applied the cluster's log until it is in sync or `timeout` has
// passed; catching up goes on without it either way.
void FollowCatchUp(localAPI& api, cliOut& out, std::chrono::nanoseconds timeout,
                   const std::string& url) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Empty until the first line, so the first usable answer is printed at once rather than after
  // ten seconds.
  std::optional<std::chrono::steady_clock::time_point> last_line;
  while (std::chrono::steady_clock::now() < deadline) {
    auto progress = api.get("/setup/raft-progress");
    // A failed poll is passed over without a message; the next one may succeed, and the deadline
    // ends the loop in any case.
    if (progress && progress->is_object()) {
      auto number = [&](const char* key) -> std::uint64_t {
        auto it = progress->find(key);
        // A missing or non-integer figure counts as 0, which the test below takes as not known
        // yet.
        return it != progress->end() && it->is_number_integer() ? it->get<std::uint64_t>() : 0;
      };
      const std::uint64_t applied = number("applied_index");
      const std::uint64_t commit = number("commit_index");
      // The check for commit > 0 matters: before the node knows the cluster's log both figures may
      // be 0, and 0 >= 0 would pass for being in sync. With 120 committed, 119 applied goes on
      // polling and 120 ends it.
      if (progress->value("enabled", false) == true && commit > 0 && applied >= commit) {
        out.Line(fmt::format("In sync with the cluster as {}.", progress->value("node_id", "")));
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!last_line || now - *last_line >= kProgressEvery) {
        // Named by the node (its address until the member names reach it), not by the
        // number the consensus layer knows it by; a node of an earlier release says the id.
        std::string leader = progress->value("leader", progress->value("leader_id", ""));
        out.Line(fmt::format("  applied {} / {}, leader {}", applied, commit,
                             leader.empty() ? "not yet" : leader));
        last_line = now;
      }
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  // Reached only when the time is up. It is a notice and no error, and the caller's exit status
  // does not depend on it.
  out.Line(fmt::format(
      "Still catching up after {} - it continues on its own; check Admin -> Nodes on {}.",
      FormatDuration(timeout), url));
}

}  // namespace

std::string defaultLocalPort(std::string_view addr) {
  addr = strings::Trim(addr);
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return "8080";
  return std::string(addr.substr(colon + 1));
}

std::string joinErrorText(std::string_view body) {
  // Parsing without exceptions: a proxy's HTML page yields a discarded value, which is no object
  // and falls through to the trimmed text.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto text = [&](const char* key) {
      auto it = j.find(key);
      // A member of another type counts as absent, so an `error` that is itself an object leads to
      // the whole answer being shown.
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (std::string error = text("error"); !error.empty()) {
      if (std::string detail = text("detail"); !detail.empty()) error += " (" + detail + ")";
      return error;
    }
  }
  return std::string(strings::Trim(body));
}

int RunWaitCLI(const std::vector<std::string>& args) {
  // Read before the flags are declared, because the configured listen address supplies the default
  // of --port.
  const config::LocalAPISettings settings = config::ReadLocalAPISettings();
  flags::FlagSet set("wait");
  std::string* port = set.String("port", defaultLocalPort(settings.addr), "the node's HTTP port");
  auto* timeout = set.Duration("timeout", 90s, "how long to wait");
  std::string* log = set.String("log", "", "also append the output to this file");
  // Help and flag errors end the command here, before the log file is opened, so they never reach
  // it.
  if (auto code = ParseFlags(set, args)) return *code;
  cliOut out(*log, "wait");
  out.Line(fmt::format("Waiting for keldra on port {}...", *port));
  localAPI api(*port);
  if (auto st = api.waitUp(*timeout); !st) {
    out.Line(fmt::format("keldra did not answer within {}: {}", FormatDuration(*timeout),
                         st.error().Message()));
    return 1;
  }
  out.Line(fmt::format("keldra is running: http://localhost:{}", *port));
  return 0;
}

int RunJoinCLI(const std::vector<std::string>& args) {
  const config::LocalAPISettings settings = config::ReadLocalAPISettings();
  flags::FlagSet set("join");
  std::string* url_flag = set.String(
      "url", "", std::string("URL of any node already in the cluster, e.g. ") + kExampleURL);
  std::string* key_flag =
      set.String("key", "",
                 std::string("the one-shot join token from Admin -> Nodes (\"-\": read it from "
                             "standard input; unset: ") +
                     config::var::kJoinKey + ")");
  std::string* node_id =
      set.String("node-id", "", "this node's id in the cluster (default: <hostname>-<random>)");
  std::string* port = set.String("port", defaultLocalPort(settings.addr), "this node's HTTP port");
  auto* timeout = set.Duration("timeout", 20min, "how long to wait for the cluster's state");
  std::string* log = set.String("log", "", "also append the output to this file");
  if (auto code = ParseFlags(set, args)) return *code;
  cliOut out(*log, "join");
  // Prints the message to the terminal and the log and gives the exit status, so that a failing
  // step can return it directly.
  auto error = [&](const std::string& message) {
    out.Line("ERROR: " + message);
    return 1;
  };

  std::string url(strings::Trim(*url_flag));
  while (url.ends_with('/')) url.pop_back();
  // The token need not stand in the process list: it may come on standard input or from the
  // environment instead.
  std::string key(strings::Trim(*key_flag));
  // Order of sources: a --key value wins, "-" reads one line from standard input, and only an
  // unset or blank flag falls back to the environment. An empty line on standard input does not
  // fall back; it ends in the error below.
  if (key == "-") {
    std::string line;
    std::getline(std::cin, line);
    key = std::string(strings::Trim(line));
  } else if (key.empty()) {
    key = settings.join_key;
  }
  if (url.empty() || key.empty()) return error("both --url and --key are required");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return error(fmt::format("--url must start with http:// or https:// (got {})", Quoted(url)));
  }

  localAPI api(*port);
  out.Line(fmt::format("Waiting for keldra on port {}...", *port));
  if (auto st = api.waitUp(kJoinWaitUp); !st) {
    return error("keldra did not answer: " + st.error().Message());
  }
  auto status = api.get("/setup/status");
  if (!status) return error("read setup status: " + status.error().Message());
  // An answer that is no object or lacks the member counts as already set up, so in doubt nothing
  // is joined over existing data.
  const bool setup_needed = status->is_object() && status->value("setup_needed", false) == true;
  if (!setup_needed) {
    // A node that is set up may be in a cluster already; that ends with 0, so an installation
    // script can run the command again. One set up on its own is refused, because joining would
    // replace its data.
    auto progress = api.get("/setup/raft-progress");
    if (progress && progress->is_object() && progress->value("enabled", false)) {
      out.Line("This node is already part of a cluster - nothing to do.");
      return 0;
    }
    return error(
        "this node is already set up on its own; joining would replace its data - do it from "
        "Admin -> Nodes -> Cluster sync -> Join");
  }

  out.Line(fmt::format("Joining the cluster at {}...", url));
  // Sent to the local server, not to the peer; the peer's address travels in the body as
  // `peer_url`. Building the body as JSON escapes whatever the flags contain.
  auto answer = httpclient::Do(
      {.method = "POST",
       .url = api.Base() + "/setup/join-raft-cluster",
       .headers = {{"Content-Type", "application/json"}},
       .body = nlohmann::json{{"node_id", *node_id}, {"peer_url", url}, {"token", key}}.dump(),
       .timeout = kJoinRequestTimeout,
       .use_env_proxy = false,
       .max_body = 1u << 20});
  // No answer at all is reported as a request error; an answer other than 200 is a refusal and
  // shows the server's own reason.
  if (!answer) return error("join request: " + answer.error().Message());
  if (answer->status != 200) {
    out.Line(fmt::format("ERROR: the cluster refused the join (HTTP {}): {}", answer->status,
                         joinErrorText(answer->body)));
    out.Line("Token expired or already used? Issue a new one under Admin -> Nodes.");
    return 1;
  }
  out.Line("Join accepted.");
  out.Line(
      "Pulling the cluster's state (users, settings) - a large cluster takes a few minutes...");

  FollowCatchUp(api, out, *timeout, url);
  return 0;
}

}  // namespace keldra::app::nodecli
