#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.h"

namespace keldra::http {

// One rule a field failed: the field's JSON name, the rule ("required", "email", "min",
// "oneof", "type") and a message for people.
struct FieldError {
  std::string field;
  std::string rule;
  std::string message;
};

// Why a body could not be bound: unreadable JSON (fields empty) or failed rules (fields listed).
struct BindError {
  std::string message;
  std::vector<FieldError> fields;
};

// Validation rules for the members of a JSON object. Rules other than Required apply only to
// members that are present and not null, so optional fields can carry them too.
class Rules {
 public:
  // Present, not null, and not an empty string, array or object.
  Rules& Required(std::string field);
  // A string that reads as one e-mail address ("name@domain.tld", no spaces or display name).
  Rules& Email(std::string field);
  // A string of at least n characters (code points, not bytes), or an array of at least n items.
  Rules& MinLength(std::string field, std::size_t n);
  // A string equal to one of the allowed values.
  Rules& OneOf(std::string field, std::vector<std::string> allowed);
  // A string (of any length).
  Rules& String(std::string field);

  std::vector<FieldError> Check(const nlohmann::json& object) const;

 private:
  enum class Kind { kRequired, kEmail, kMin, kOneOf, kString };
  struct Rule {
    std::string field;
    Kind kind;
    std::size_t n = 0;
    std::vector<std::string> allowed;
  };
  std::vector<Rule> rules_;
};

bool IsEmailAddress(std::string_view s);
// The number of UTF-8 code points; a malformed byte counts as one character.
std::size_t CountCharacters(std::string_view s);

// Parses the body as one JSON object and checks the rules.
std::expected<nlohmann::json, BindError> BindJSON(const Request& req, const Rules& rules);

// As above, then converts to T through its from_json; a conversion failure is a BindError.
template <typename T>
std::expected<T, BindError> BindJSON(const Request& req, const Rules& rules) {
  auto object = BindJSON(req, rules);
  if (!object) return std::unexpected(std::move(object.error()));
  try {
    return object->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(BindError{e.what(), {}});
  }
}

}  // namespace keldra::http
