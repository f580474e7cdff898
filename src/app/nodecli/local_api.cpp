#include "app/nodecli/local_api.h"

#include <thread>

#include <ctime>
#include "lib/httpclient/httpclient.h"

namespace keldra::app::nodecli {

namespace {

constexpr std::chrono::seconds kClientTimeout{10};
// The health endpoint's answer is small; anything larger is not the server.
constexpr std::size_t kMaxAnswer = 4u << 20;

// The current local time in RFC 3339 ("2026-12-15T16:04:05+01:00").
std::string LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string text(buf, n);
  if (text.ends_with("+0000")) return text.substr(0, text.size() - 5) + "Z";
  // `%z` gives "+0100"; a colon before the last two digits makes it "+01:00".
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  return text;
}

}  // namespace

localAPI::localAPI(std::string port) : base_("http://127.0.0.1:" + port + "/api/v1") {}

Result<nlohmann::json> localAPI::get(std::string_view path) const {
  auto answer = httpclient::Do({.url = base_ + std::string(path),
                                .timeout = kClientTimeout,
                                .use_env_proxy = false,
                                .max_body = kMaxAnswer});
  if (!answer) return Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return Failf("{}: HTTP {}", path, answer->status);
  }
  nlohmann::json body = nlohmann::json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return Failf("{}: the answer is not JSON", path);
  if (body.is_object()) {
    auto data = body.find("data");
    // An empty `data`, as in {"data":[]}, is not unwrapped: the caller then gets the whole object.
    if (data != body.end() && !data->is_null() && !data->empty()) return *data;
  }
  return body;
}

Status localAPI::waitUp(std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto health = get("/health");
    if (health) return Ok();
    // Checked only after a failed try, so even a zero timeout asks once, and a try under way can
    // overrun the deadline by its own request timeout.
    if (std::chrono::steady_clock::now() > deadline) return Fail(health.error());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

cliOut::cliOut(const std::string& log_path, std::string_view command) {
  if (log_path.empty()) return;
  // Appends, so repeated runs share one log; `e` keeps child programs from inheriting the
  // descriptor.
  file_ = std::fopen(log_path.c_str(), "ae");
  if (file_ == nullptr) return;
  const std::string header = fmt::format("--- keldra {}, {}\n", command, LocalNow());
  std::fputs(header.c_str(), file_);
  std::fflush(file_);
}

cliOut::~cliOut() {
  if (file_ != nullptr) std::fclose(file_);
}

void cliOut::Line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (file_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }
}

}  // namespace keldra::app::nodecli
