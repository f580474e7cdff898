#include "netbird/probe/types.h"

#include "lib/base/timefmt.h"

namespace keldra::netbird::probe {

std::string CutBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t end = n;
  // Step back over continuation bytes so that the cut text stays valid UTF-8.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

nlohmann::ordered_json TimeJSON(Time t) {
  if (t == Time{}) return nullptr;
  return FormatRFC3339(t);
}

keldra::Result<Time> TimeFromJSON(const nlohmann::json& j) {
  if (j.is_null()) return Time{};
  if (!j.is_string()) return Failf("netbird probe: time is not a text");
  return ParseRFC3339(j.get<std::string>());
}

nlohmann::ordered_json ToJSON(const Result& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.OK;
  j["latency_ms"] = r.LatencyMs ? nlohmann::ordered_json(*r.LatencyMs) : nullptr;
  j["status"] = r.Status ? nlohmann::ordered_json(*r.Status) : nullptr;
  j["error"] = r.Error;
  j["tls_expires_at"] = r.TLSExpiresAt ? TimeJSON(*r.TLSExpiresAt) : nullptr;
  j["checked_at"] = FormatRFC3339(r.CheckedAt);
  j["uptime_24h"] = r.Uptime24h ? nlohmann::ordered_json(*r.Uptime24h) : nullptr;
  if (r.Failures != 0) j["failures"] = r.Failures;
  return j;
}

keldra::Result<Result> ResultFromJSON(const nlohmann::json& j) {
  try {
    if (!j.is_object()) return Failf("netbird probe: result is not an object");
    Result r;
    r.OK = j.value("ok", false);
    if (auto it = j.find("latency_ms"); it != j.end() && !it->is_null()) {
      r.LatencyMs = it->get<std::int64_t>();
    }
    if (auto it = j.find("status"); it != j.end() && !it->is_null()) r.Status = it->get<int>();
    r.Error = j.value("error", std::string());
    if (auto it = j.find("tls_expires_at"); it != j.end() && !it->is_null()) {
      auto t = TimeFromJSON(*it);
      if (!t) return Fail(t.error());
      r.TLSExpiresAt = *t;
    }
    if (auto it = j.find("checked_at"); it != j.end()) {
      auto t = TimeFromJSON(*it);
      if (!t) return Fail(t.error());
      r.CheckedAt = *t;
    }
    if (auto it = j.find("uptime_24h"); it != j.end() && !it->is_null()) {
      r.Uptime24h = it->get<double>();
    }
    r.Failures = j.value("failures", std::int64_t{0});
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Failf("netbird probe: {}", e.what());
  }
}

std::string Encode(const Result& r) { return ToJSON(r).dump(); }

keldra::Result<Result> DecodeResult(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Failf("netbird probe: result is not JSON");
  return ResultFromJSON(j);
}

}  // namespace keldra::netbird::probe
