#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/payloads.h"
#include "lib/base/result.h"
#include "lib/record/field.h"

// The wire records of the bridge between clusters: one entry and one shipment.
namespace keldra::cluster::bridge {

using TimePoint = std::chrono::system_clock::time_point;

// A time as the bridge's records write it (raft::FormatTimestamp: the zero time has a text of
// its own); text that is no time fails with "<key>: <why>".
struct WireTime : record::Base {
  static bool Empty(TimePoint t) { return t == TimePoint{}; }
  static record::OrderedJson Json(TimePoint t);
  static void Append(std::string& out, TimePoint t);
  template <typename J>
  static void Get(const J& j, TimePoint& out, std::string_view key) {
    out = Parse(j.template get<std::string>(), key);
  }
  static TimePoint Parse(const std::string& text, std::string_view key);
};

// Bytes as standard base64 text; text that is not fails with "<key>: <why>".
struct Base64Text : record::Base {
  static bool Empty(const std::string& v) { return v.empty(); }
  static record::OrderedJson Json(const std::string& v);
  static void Append(std::string& out, const std::string& v);
  template <typename J>
  static void Get(const J& j, std::string& out, std::string_view key) {
    out = Decode(j.template get<std::string>(), key);
  }
  static std::string Decode(const std::string& text, std::string_view key);
};

// One entry crossing between clusters. `Payload` holds the payload record's JSON text.
struct Envelope {
  std::uint64_t OriginIndex = 0;
  std::string OriginClusterID;
  std::string OriginNodeID;
  TimePoint Timestamp{};
  raft::CommandType Type = 0;
  std::string Payload;
};
constexpr auto Fields(record::Of<Envelope>) {
  return std::tuple{record::F("origin_index", &Envelope::OriginIndex),
                    record::F("origin_cluster_id", &Envelope::OriginClusterID),
                    record::F("origin_node_id", &Envelope::OriginNodeID),
                    record::F<WireTime>("ts", &Envelope::Timestamp),
                    record::F("type", &Envelope::Type),
                    record::F<Base64Text>("payload", &Envelope::Payload)};
}

// Six keys, always present; the payload travels as standard base64.
nlohmann::ordered_json ToJson(const Envelope& e);
Result<Envelope> EnvelopeFromJson(const nlohmann::json& j);

// A shipment: {"entries": [...]}.
std::string EncodeBatch(const std::vector<Envelope>& entries);
Result<std::vector<Envelope>> DecodeBatch(std::string_view body);
// Entries as a JSON list; null when empty (how a sync reply writes "no entries").
nlohmann::ordered_json EnvelopeList(const std::vector<Envelope>& entries);
Result<std::vector<Envelope>> EnvelopesFromJson(const nlohmann::json& list);

// The replicated form inside a batch command, and back; every value is copied unchanged (a
// payload that is not JSON text cannot be embedded and fails).
Result<raft::BridgeEnvelope> ToBridgeEnvelope(const Envelope& e);
Envelope FromBridgeEnvelope(const raft::BridgeEnvelope& e);

// An origin index for an entry assembled rather than taken from a log: bit 62 set (far above
// any real log index), the low 46 bits of the clock's nanoseconds in bits 55..10, and the
// sequence number modulo 1024 in bits 9..0.
std::uint64_t SynthIndex(std::uint64_t seq, TimePoint now = std::chrono::system_clock::now());

}  // namespace keldra::cluster::bridge
