/*
 * Turns a JSON request body into an object that satisfies a list of field rules, or into an error
 * that says what is wrong. Callers build a Rules by chaining its methods and pass it to BindJSON,
 * which checks the body's shape, parses it, requires an object and then runs Rules::Check. Each
 * stage relies on the one before and the first failing stage ends the work, so field errors appear
 * only for a well-formed object. CountCharacters and IsEmailAddress serve the length and e-mail
 * rules.
 */
#include "lib/http/binding.h"

#include <algorithm>

#include "lib/http/json_shape.h"

namespace keldra::http {

// Rules run in the order they are added, and that order picks the message: for an empty string,
// Required before Email reports "required", while the reverse reports "email".
Rules& Rules::Required(std::string field) {
  rules_.push_back(Rule{std::move(field), Kind::kRequired});
  return *this;
}

Rules& Rules::Email(std::string field) {
  rules_.push_back(Rule{std::move(field), Kind::kEmail});
  return *this;
}

Rules& Rules::MinLength(std::string field, std::size_t n) {
  rules_.push_back(Rule{std::move(field), Kind::kMin, n});
  return *this;
}

Rules& Rules::OneOf(std::string field, std::vector<std::string> allowed) {
  rules_.push_back(Rule{std::move(field), Kind::kOneOf, 0, std::move(allowed)});
  return *this;
}

Rules& Rules::String(std::string field) {
  rules_.push_back(Rule{std::move(field), Kind::kString});
  return *this;
}

// Counts UTF-8 sequences, not bytes, so the two bytes C3 A9 are one character. A byte that starts
// no complete sequence counts as one by itself: E2 82 at the end of the text announces three
// bytes, has two, and adds 2. Only the bit patterns of lead and continuation bytes are looked at.
std::size_t CountCharacters(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 1;
    bool valid = i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    i += valid ? len : 1;
    ++count;
  }
  return count;
}

bool IsEmailAddress(std::string_view s) {
  if (s.empty() || s.size() > 254) return false;
  // The last '@' splits the address; an earlier one falls into the local part, where it is
  // forbidden.
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.size() > 64) return false;
  auto printable = [](char c) {
    // Compared as unsigned, since a non-ASCII byte is negative where char is signed and would fail
    // the test.
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  };
  static constexpr std::string_view kLocalForbidden = "()<>[]:;@\\,\"";
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : local) {
    if (!printable(c) || kLocalForbidden.find(c) != std::string_view::npos) return false;
  }
  // Domain: dot-separated labels of letters, digits and inner hyphens (non-ASCII allowed for
  // internationalised names); at least two labels.
  std::size_t labels = 0;
  std::size_t start = 0;
  // The bound includes size() so that a trailing dot is caught: "example.com." yields a last,
  // empty label and is refused.
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      unsigned char u = static_cast<unsigned char>(c);
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || u >= 0x80;
      if (!ok) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// Returns at most one error per field, in rule order; an empty list means that the object passes.
// If the argument is not an object, every field counts as absent.
std::vector<FieldError> Rules::Check(const nlohmann::json& object) const {
  std::vector<FieldError> errors;
  auto failed = [&](const std::string& field) {
    return std::any_of(errors.begin(), errors.end(),
                       [&](const FieldError& e) { return e.field == field; });
  };
  for (const Rule& rule : rules_) {
    // One message per field: the first rule it breaks says enough.
    if (failed(rule.field)) continue;
    const nlohmann::json* value = nullptr;
    if (object.is_object()) {
      auto it = object.find(rule.field);
      // An explicit null is treated like a missing field.
      if (it != object.end() && !it->is_null()) value = &*it;
    }
    if (rule.kind == Kind::kRequired) {
      // Empty strings, arrays and objects count as missing, but false and 0 satisfy the rule.
      bool empty = !value || (value->is_string() && value->get_ref<const std::string&>().empty()) ||
                   ((value->is_array() || value->is_object()) && value->empty());
      if (empty) errors.push_back({rule.field, "required", rule.field + " is required"});
      continue;
    }
    // The remaining rules apply only to a value that is present, so a field without Required is
    // optional.
    if (!value) continue;
    switch (rule.kind) {
      case Kind::kEmail:
        if (!value->is_string()) {
          errors.push_back({rule.field, "type", rule.field + " must be a string"});
        } else if (!IsEmailAddress(value->get_ref<const std::string&>())) {
          errors.push_back({rule.field, "email", rule.field + " must be a valid e-mail address"});
        }
        break;
      case Kind::kMin: {
        // Set on both paths that reach the comparison; any other type leaves the switch first.
        std::size_t n;
        if (value->is_string()) {
          n = CountCharacters(value->get_ref<const std::string&>());
        } else if (value->is_array()) {
          n = value->size();
        } else {
          errors.push_back({rule.field, "type", rule.field + " must be a string"});
          break;
        }
        if (n < rule.n) {
          errors.push_back({rule.field, "min",
                            rule.field + " must be at least " + std::to_string(rule.n) +
                                (value->is_array() ? " items" : " characters") + " long"});
        }
        break;
      }
      case Kind::kOneOf: {
        bool ok = value->is_string() &&
                  std::find(rule.allowed.begin(), rule.allowed.end(),
                            value->get_ref<const std::string&>()) != rule.allowed.end();
        if (!ok) {
          std::string list;
          // Joins with single spaces: "a" and "b" become "a b".
          for (const auto& a : rule.allowed) list += (list.empty() ? "" : " ") + a;
          errors.push_back({rule.field, "oneof", rule.field + " must be one of: " + list});
        }
        break;
      }
      case Kind::kString:
        if (!value->is_string()) {
          errors.push_back({rule.field, "type", rule.field + " must be a string"});
        }
        break;
      case Kind::kRequired:
        break;
    }
  }
  return errors;
}

std::expected<nlohmann::json, BindError> BindJSON(const Request& req, const Rules& rules) {
  // The shape is checked on the raw text, so a body beyond the limits is turned away before a
  // document is built from it.
  if (JSONShape shape = CheckJSONShape(req.body, kSignedInJSONLimits); shape != JSONShape::kFits) {
    return std::unexpected(BindError{std::string(JSONShapeMessage(shape)), {}});
  }
  // With exceptions off, malformed text comes back as a discarded value, which the next line
  // tests.
  nlohmann::json object = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return std::unexpected(BindError{"invalid JSON body", {}});
  if (!object.is_object()) return std::unexpected(BindError{"JSON body must be an object", {}});
  std::vector<FieldError> errors = rules.Check(object);
  if (!errors.empty()) {
    // All messages are joined into one text, such as "validation failed: a is required; b must be
    // a string", before the list itself is moved into the error.
    std::string message = "validation failed: ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      message += (i ? "; " : "") + errors[i].message;
    }
    return std::unexpected(BindError{std::move(message), std::move(errors)});
  }
  return object;
}

}  // namespace keldra::http
