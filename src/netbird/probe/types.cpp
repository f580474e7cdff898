/*
 * Turns probe results into JSON text and back through the field table of Result, and shortens text
 * to a byte limit without splitting a character.
 */
#include "netbird/probe/types.h"

namespace keldra::netbird::probe {

std::string CutBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t end = n;
  // Step back over continuation bytes so that the cut text stays valid UTF-8.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

nlohmann::ordered_json ToJSON(const Result& r) { return record::ToJson(r); }

std::string Encode(const Result& r) {
  std::string out;
  record::AppendJson(out, r);
  return out;
}

keldra::Result<Result> DecodeResult(std::string_view text) {
  // With exceptions switched off, malformed text gives a discarded value, so the failure is
  // returned as an error instead of thrown.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Failf("netbird probe: result is not JSON");
  return ReadJSON<Result>(j, "result");
}

}  // namespace keldra::netbird::probe
