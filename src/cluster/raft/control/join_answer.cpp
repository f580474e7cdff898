#include "cluster/raft/control/join_answer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/base/strings.h"

namespace keldra::cluster::raft::control {

namespace {

std::string TextOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A server message as a sentence: its first letter upper case and a full stop at its end.
std::string AsSentence(std::string_view text) {
  std::string out(strings::Trim(text));
  if (out.empty()) return out;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (!out.ends_with('.') && !out.ends_with('!') && !out.ends_with('?')) out += '.';
  return out;
}

// A detail may be another server's own JSON error answer: only its reason is told.
std::string DetailSentence(std::string_view detail) {
  const nlohmann::json inner = nlohmann::json::parse(detail, nullptr, false);
  if (std::string reason = TextOf(inner, "error"); !reason.empty()) return AsSentence(reason);
  if (std::string reason = TextOf(inner, "message"); !reason.empty()) return AsSentence(reason);
  return AsSentence(detail);
}

}  // namespace

bool WantsTextAnswer(const http::Request& req) {
  const std::string accept = strings::ToLower(req.headers.Get("Accept"));
  return strings::Contains(accept, "text/plain") && !strings::Contains(accept, "application/json");
}

std::string JoinAnswerText(int status, std::string_view body) {
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (status >= 200 && status <= 299 && answer.is_object() && answer.contains("data")) {
    const nlohmann::json& data = answer["data"];
    std::string text = fmt::format("This machine joined cluster {} as node {}.",
                                   TextOf(data, "cluster_id"), TextOf(data, "node_id"));
    // Its accounts are the cluster's: a machine joins only before an account of its own exists.
    if (std::string url = TextOf(data, "url"); !url.empty()) {
      return text + fmt::format(" Sign in at {} with an account of the cluster.\n", url);
    }
    return text + " Sign in on any node of the cluster with an account of the cluster.\n";
  }
  std::string reason = TextOf(answer, "error");
  if (reason.empty()) return std::string(strings::Trim(body)) + "\n";
  std::string text = AsSentence(reason);
  if (std::string detail = TextOf(answer, "detail"); !detail.empty()) {
    text += " " + DetailSentence(detail);
  }
  return text + "\n";
}

}  // namespace keldra::cluster::raft::control
