#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// JSON text of single values, appended to a buffer without building a json value: the same
// bytes that nlohmann's dump() writes for the value (strings as dump() with the replacing error
// handler writes them). Large answers are written this way, since building a json value per row
// costs more than reading the row.
namespace keldra::record {

// Non-finite numbers as null, like dump().
void AppendNumber(std::string& out, double value);
void AppendInteger(std::string& out, long long value);
void AppendUnsigned(std::string& out, unsigned long long value);
// Quoted and escaped; bytes that are not UTF-8 become U+FFFD.
void AppendString(std::string& out, std::string_view text);
// RFC 3339 in UTC, quoted, as FormatRFC3339 writes it.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// The compact text of a whole value, with bytes that are not UTF-8 replaced by U+FFFD. Names,
// labels and messages read from the host or from outside services are not always UTF-8, and a
// plain dump() throws on them; for valid text the bytes are dump()'s.
std::string DumpLenient(const nlohmann::ordered_json& value);
std::string DumpLenient(const nlohmann::json& value);

}  // namespace keldra::record
