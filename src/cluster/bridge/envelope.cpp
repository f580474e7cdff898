/*
 * Converts bridge entries between the in-memory Envelope, its JSON form and the raft layer's
 * BridgeEnvelope. Single entries go through the record library, and the list and batch functions
 * build on that. Decoding is all or nothing: one bad entry fails the whole list. Exceptions raised
 * while parsing are caught here and returned as failed Results.
 */
#include "cluster/bridge/envelope.h"

#include <stdexcept>

#include "cluster/raft/command.h"
#include "lib/crypto/base64.h"
#include "lib/record/json.h"
#include "lib/record/json_text.h"

namespace keldra::cluster::bridge {

record::OrderedJson WireTime::Json(TimePoint t) { return raft::FormatTimestamp(t); }

void WireTime::Append(std::string& out, TimePoint t) {
  record::AppendString(out, raft::FormatTimestamp(t));
}

TimePoint WireTime::Parse(const std::string& text, std::string_view key) {
  auto t = raft::ParseTimestamp(text);
  // Throws because it returns a bare value; EnvelopeFromJson catches what is thrown while an entry
  // is filled in. The key in the message tells which field was bad.
  if (!t) throw std::invalid_argument(Wrap(key, t.error()).Message());
  return *t;
}

record::OrderedJson Base64Text::Json(const std::string& v) { return crypto::Base64Encode(v); }

void Base64Text::Append(std::string& out, const std::string& v) {
  record::AppendString(out, crypto::Base64Encode(v));
}

std::string Base64Text::Decode(const std::string& text, std::string_view key) {
  auto bytes = crypto::Base64Decode(text);
  if (!bytes) throw std::invalid_argument(Wrap(key, bytes.error()).Message());
  return std::move(*bytes);
}

nlohmann::ordered_json ToJson(const Envelope& e) { return record::ToJson(e); }

Result<Envelope> EnvelopeFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Failf("envelope is not an object");
  Envelope e;
  try {
    record::FromJson(j, e);
  } catch (const std::exception& ex) {
    return Failf("{}", ex.what());
  }
  return e;
}

nlohmann::ordered_json EnvelopeList(const std::vector<Envelope>& entries) {
  // An empty list is written as null, which EnvelopesFromJson reads back as empty. EncodeBatch
  // differs and writes an empty array.
  if (entries.empty()) return nullptr;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(ToJson(e));
  return list;
}

Result<std::vector<Envelope>> EnvelopesFromJson(const nlohmann::json& list) {
  std::vector<Envelope> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Failf("entries is not a list");
  for (const auto& item : list) {
    auto e = EnvelopeFromJson(item);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

std::string EncodeBatch(const std::vector<Envelope>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(ToJson(e));
  return nlohmann::ordered_json{{"entries", std::move(list)}}.dump();
}

Result<std::vector<Envelope>> DecodeBatch(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
  if (!j.is_object()) return Failf("batch is not an object");
  auto it = j.find("entries");
  // A batch without the key counts as empty, not as an error.
  if (it == j.end()) return std::vector<Envelope>{};
  return EnvelopesFromJson(*it);
}

Result<raft::BridgeEnvelope> ToBridgeEnvelope(const Envelope& e) {
  raft::BridgeEnvelope out{.Type = e.Type,
                           .OriginClusterID = e.OriginClusterID,
                           .OriginNodeID = e.OriginNodeID,
                           .OriginIndex = e.OriginIndex,
                           .Ts = e.Timestamp};
  if (!e.Payload.empty()) {
    try {
      out.Payload = nlohmann::ordered_json::parse(e.Payload);
    } catch (const std::exception& ex) {
      return Failf("payload of type {} is not JSON: {}", e.Type, ex.what());
    }
  }
  return out;
}

Envelope FromBridgeEnvelope(const raft::BridgeEnvelope& e) {
  // A null payload becomes empty text, so a payload holding the JSON text null does not survive
  // the round trip through ToBridgeEnvelope.
  return Envelope{.OriginIndex = e.OriginIndex,
                  .OriginClusterID = e.OriginClusterID,
                  .OriginNodeID = e.OriginNodeID,
                  .Timestamp = e.Ts,
                  .Type = e.Type,
                  .Payload = e.Payload.is_null() ? "" : e.Payload.dump()};
}

std::uint64_t SynthIndex(std::uint64_t seq, TimePoint now) {
  auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  constexpr std::uint64_t kLow46 = (std::uint64_t{1} << 46) - 1;
  // Bit 62 is always set and bit 63 always clear, so the value also fits a signed 64-bit integer.
  // Bits 10 to 55 hold the low 46 bits of the nanosecond clock, which repeat after about 19.5
  // hours, and the low ten bits hold seq modulo 1024. At 5 ns with seq 1027 the result is 2^62 + 5
  // * 1024 + 3.
  return (std::uint64_t{1} << 62) | ((ns & kLow46) << 10) | (seq % 1024);
}

}  // namespace keldra::cluster::bridge
