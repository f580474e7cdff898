/*
 * Turns commands and submit outcomes into compact JSON and back. Both decoders run through one
 * parsing helper that turns exceptions into error results, and the encoders drop empty fields
 * because the decoders leave absent ones at their defaults. A refusal keeps its reason across the
 * wire: Refused attaches it as a typed detail, ToWire copies it into a field of its own, and
 * FromWire rebuilds the refusal from that field.
 */
#include "cluster/raft/command.h"

#include "lib/base/timefmt.h"
#include "lib/crypto/base64.h"

namespace keldra::cluster::raft {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// `read` gets a JSON object, which find() and value() need, and may throw on a member of the wrong
// type: the catch turns that into the returned error.
template <typename T>
Result<T> Parse(std::string_view json, const char* what, auto&& read) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Failf("{}: expected a JSON object", what);
    T out;
    if (auto st = read(j, out); !st) return Fail(st.error());
    return out;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  // A default time_point is the clock's epoch, so a real time of exactly 1970-01-01T00:00:00Z is
  // also written as year 1.
  if (t == std::chrono::system_clock::time_point{}) return std::string(kZeroTime);
  return FormatRFC3339(t);
}

Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  if (text == kZeroTime) return std::chrono::system_clock::time_point{};
  return ParseRFC3339(text);
}

nlohmann::ordered_json ToJson(const Command& cmd) {
  nlohmann::ordered_json j;
  j["type"] = cmd.Type;
  if (!cmd.OriginClusterID.empty()) j["origin_cluster_id"] = cmd.OriginClusterID;
  if (!cmd.OriginNodeID.empty()) j["origin_node_id"] = cmd.OriginNodeID;
  if (cmd.OriginIndex != 0) j["origin_index"] = cmd.OriginIndex;
  j["ts"] = FormatTimestamp(cmd.Timestamp);
  // dump() throws on text that is not UTF-8, and a payload may hold any bytes; base64 keeps it
  // ASCII.
  if (!cmd.Payload.empty()) j["payload"] = crypto::Base64Encode(cmd.Payload);
  if (!cmd.ID.empty()) j["id"] = cmd.ID;
  return j;
}

std::string EncodeCommand(const Command& cmd) { return ToJson(cmd).dump(); }

Result<Command> DecodeCommand(std::string_view json) {
  return Parse<Command>(json, "command", [](const nlohmann::json& j, Command& c) -> keldra::Status {
    if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
      // Read at full width before the range check: cut to 16 bits first, 65546 would pass as code
      // 10.
      auto type = it->get<std::uint64_t>();
      if (type > 0xffff) return Failf("command type {} out of range", type);
      c.Type = static_cast<CommandType>(type);
    }
    c.OriginClusterID = j.value("origin_cluster_id", "");
    c.OriginNodeID = j.value("origin_node_id", "");
    if (auto it = j.find("origin_index"); it != j.end() && !it->is_null()) {
      c.OriginIndex = it->get<std::uint64_t>();
    }
    if (auto it = j.find("ts"); it != j.end() && !it->is_null()) {
      auto ts = ParseTimestamp(it->get<std::string>());
      if (!ts) return Fail(ts.error());
      c.Timestamp = *ts;
    }
    if (auto it = j.find("payload"); it != j.end() && !it->is_null()) {
      auto payload = crypto::Base64Decode(it->get<std::string>());
      if (!payload) return Fail(payload.error());
      c.Payload = std::move(*payload);
    }
    c.ID = j.value("id", "");
    return Ok();
  });
}

namespace {

// The reason of a refusal, beside the error's own text.
struct RefusalReason {
  std::string text;
};

}  // namespace

Error Refused(std::string message, std::string reason) {
  Error cause = Error(reason).WithDetail(RefusalReason{reason});
  return WrapAs(kErrRefused, std::move(message), std::move(cause));
}

// A refusal without the detail falls back to its message, so a caller still gets a reason.
std::optional<std::string> RefusalOf(const Error& err) {
  if (!err.Is(kErrRefused)) return std::nullopt;
  if (const auto* reason = err.Detail<RefusalReason>()) return reason->text;
  return err.Message();
}

SubmitResultWire ToWire(const SubmitResult& r) {
  SubmitResultWire w{.Index = r.Index, .Applied = r.Applied};
  if (r.Err) {
    w.Err = r.Err->Message();
    w.Refusal = RefusalOf(*r.Err).value_or("");
  }
  return w;
}

SubmitResult FromWire(const SubmitResultWire& w) {
  SubmitResult r{.Index = w.Index, .Applied = w.Applied};
  // Tested before Err, because a refusal fills both fields and would otherwise come back as a
  // plain error.
  if (!w.Refusal.empty()) {
    r.Err = Refused(w.Err.empty() ? w.Refusal : w.Err, w.Refusal);
  } else if (!w.Err.empty()) {
    r.Err = Error(w.Err);
  }
  return r;
}

std::string EncodeSubmitResultWire(const SubmitResultWire& w) {
  nlohmann::ordered_json j{{"index", w.Index}, {"applied", w.Applied}};
  if (!w.Err.empty()) j["err"] = w.Err;
  if (!w.Refusal.empty()) j["refusal"] = w.Refusal;
  return j.dump();
}

Result<SubmitResultWire> DecodeSubmitResultWire(std::string_view json) {
  return Parse<SubmitResultWire>(
      json, "submit result", [](const nlohmann::json& j, SubmitResultWire& w) -> keldra::Status {
        // The default's type decides what value() reads: with a plain 0 an index of 5000000000
        // would be cut to an int.
        w.Index = j.value("index", std::uint64_t{0});
        w.Applied = j.value("applied", false);
        w.Err = j.value("err", "");
        w.Refusal = j.value("refusal", "");
        return Ok();
      });
}

}  // namespace keldra::cluster::raft
