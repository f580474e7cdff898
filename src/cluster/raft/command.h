#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cluster/raft/service.h"

namespace keldra::cluster::raft {

// The wire text of a time: RFC 3339 in UTC with the fraction's trailing zeros dropped; the zero
// time (a default time_point) is the year-1 instant "0001-01-01T00:00:00Z" of older peers.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
// Reads RFC 3339 with any offset; "0001-01-01T00:00:00Z" reads back as the zero time.
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

// The compact JSON of a command: the data of a log entry and the body of a forwarded submit.
nlohmann::ordered_json ToJson(const Command& cmd);
std::string EncodeCommand(const Command& cmd);
// Reads a command; unknown keys are ignored and absent ones stay zero.
Result<Command> DecodeCommand(std::string_view json);

// The JSON form of a submit's outcome in the reply to a forwarded submit.
struct SubmitResultWire {
  std::uint64_t Index = 0;
  bool Applied = false;
  std::string Err;
  // Set when Err is a refusal (kErrRefused): its reason. Older nodes neither send nor read it.
  std::string Refusal;
};

SubmitResultWire ToWire(const SubmitResult& r);
// A refusal comes back as one (Err's text, RefusalOf giving the reason); any other non-empty
// text comes back as a plain error.
SubmitResult FromWire(const SubmitResultWire& w);
std::string EncodeSubmitResultWire(const SubmitResultWire& w);
Result<SubmitResultWire> DecodeSubmitResultWire(std::string_view json);

}  // namespace keldra::cluster::raft
