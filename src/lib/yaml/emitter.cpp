/*
 * Turns a tree of Node values into YAML text whose bytes depend only on the tree. Emit and
 * EmitMember start the walk, and WriteMapping, WriteValue and WriteSequence call one another down
 * the tree, appending to one string and passing along the indentation. Every text goes through
 * NeedsQuotes, which picks the plain or the double-quoted form; only plain values are ever folded.
 * The fold depends on what already stands on the last line of that string, so keys and dashes must
 * be appended before their value. A failure travels back up as a Status, and the half-written text
 * is dropped.
 */
#include "lib/yaml/emitter.h"

#include <fmt/format.h>

#include <cctype>
#include <unordered_set>

#include "lib/base/strings.h"

namespace keldra::yaml {

namespace {

constexpr std::size_t kFoldColumn = 80;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::pair<long, std::size_t> Decode(std::string_view s, std::size_t i) {
  auto r = strings::DecodeRune(s, i);
  return {r.cp, r.len};
}

// Code points a plain or double-quoted scalar may hold as they are: YAML's printable set
// without the ones readers take as line breaks or byte-order marks.
bool Printable(long cp) {
  // A negative value is how the decoder marks a byte that is not UTF-8; refusing it here sends the
  // text to DoubleQuoted, which can write a replacement.
  if (cp < 0) return false;
  if (cp == '\t') return false;  // allowed in YAML, but a reader may strip it at either end
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls, NEL among them
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

// An empty string is not a number, so "1:" and ":20" fail the base-60 test on their empty part.
bool AllDigits(std::string_view s, bool underscore = true) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c) && !(underscore && c == '_')) return false;
  }
  return true;
}

// Texts that a YAML 1.1 or 1.2 reader resolves to a number: integers in any base, floats,
// infinities and NaN, and base-60 numbers ("1:20").
bool LooksNumeric(std::string_view s) {
  // A leading '+' is not among the indicators in NeedsQuotes, so "+1.5" is caught only because the
  // sign is dropped here.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  // The test is loose on purpose of safety: hex digits are accepted after every prefix, so "0b9f"
  // is quoted too. A needless pair of quotes does no harm, while a missed number would change
  // type. A bare "0x" is too short for this branch and ends up as no number.
  if (s.size() > 2 && s[0] == '0' &&
      (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'O' || s[1] == 'b' || s[1] == 'B')) {
    for (char c : s.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
  }
  // Base 60: digits, then ":" and one or two digits, repeated, with an optional fraction.
  if (s.find(':') != std::string_view::npos) {
    std::string_view rest = s;
    auto dot = rest.find('.');
    if (dot != std::string_view::npos) {
      if (!rest.substr(dot + 1).empty() && !AllDigits(rest.substr(dot + 1))) return false;
      rest = rest.substr(0, dot);
    }
    bool first = true;
    std::size_t start = 0;
    while (start <= rest.size()) {
      auto end = rest.find(':', start);
      std::string_view part = rest.substr(start, end == std::string_view::npos ? end : end - start);
      // The first part may have any length, later ones two digits at most: "1:20" splits into "1"
      // and "20" and counts as a number, "1:200" does not.
      if (!AllDigits(part) || (!first && part.size() > 2)) return false;
      first = false;
      if (end == std::string_view::npos) return true;
      start = end + 1;
    }
    return false;
  }
  // Decimal integer or float: digits, an optional fraction, an optional exponent; at least one
  // digit before the exponent.
  std::size_t i = 0;
  // Set only by a real digit, so "_" and "." alone are not numbers although the loops step over
  // them.
  bool digits = false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) digits |= IsDigit(s[i++]);
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) digits |= IsDigit(s[i++]);
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

// Booleans and null in YAML 1.1 and 1.2, and dates, which some readers turn into times.
bool LooksSpecial(std::string_view s) {
  static const std::unordered_set<std::string_view> words = {
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "yes", "Yes",  "YES",  "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
      "Off", "OFF",  "y",    "Y",    "n",    "N",    "=",    "<<"};
  if (words.contains(s)) return true;
  // The size test comes first and keeps the indexing in range. The shortest date, "2026-1-5", has
  // eight characters; what follows the first digit of the month is not looked at, so some texts
  // that are no dates get quotes as well.
  return s.size() >= 8 && AllDigits(s.substr(0, 4), false) && s[4] == '-' && IsDigit(s[5]);
}

// Decides between the two forms for keys and values alike. The order matters at the top: front()
// and back() need a text that is not empty.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return true;
  }
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = Decode(s, i);
    if (!Printable(cp)) return true;
    i += len;
  }
  return LooksSpecial(s) || LooksNumeric(s);
}

// Writes the whole text on one line, since line breaks become escapes. Existing escapes are not
// recognised: a backslash in the text is doubled and reads back as a backslash.
std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = Decode(s, i);
    std::string_view unit = s.substr(i, len);
    // Advanced before the switch, because its cases jump to the next round with continue.
    i += len;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (cp < 0) {
      out += "\\uFFFD";  // no text can stand for a byte that is not UTF-8
    } else if (!Printable(cp)) {
      out += cp <= 0xFF ? fmt::format("\\x{:02X}", cp) : fmt::format("\\u{:04X}", cp);
    } else {
      out += unit;
    }
  }
  out += '"';
  return out;
}

void Indent(std::string& out, std::size_t n) { out.append(n, ' '); }

// Characters on the current (last) line of `out`, counting code points.
std::size_t Column(const std::string& out) {
  auto nl = out.rfind('\n');
  std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  std::size_t n = 0;
  for (std::size_t i = start; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A scalar value whose line already holds its key (or dash): a plain text folded at single
// blanks once the line runs past the fold column, continuing at `continuation`.
void WriteScalar(std::string& out, const Node& v, std::size_t continuation) {
  // Numbers and booleans skip the quoting test, which would turn them into strings.
  if (v.kind() == Node::Kind::kLiteral) {
    out += v.scalar();
    return;
  }
  const std::string& s = v.scalar();
  if (NeedsQuotes(s)) {
    out += DoubleQuoted(s);
    return;
  }
  std::size_t column = Column(out);
  // A continuation line must not begin with one of these, as a reader could take it for structure
  // or a comment.
  static constexpr std::string_view kStarters = "-?:,[]{}#&*!|>'\"%@`";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The blank is replaced by the line break, which a reader turns back into one blank; of two
    // blanks one would be lost. For a value starting at column 8 with 26-character terms joined by
    // " || ", the third term ends at column 94, the blank before "||" is passed over, and the
    // break comes after it, at column 97.
    if (c == ' ' && column > kFoldColumn && i > 0 && s[i - 1] != ' ' && i + 1 < s.size() &&
        s[i + 1] != ' ' && kStarters.find(s[i + 1]) == std::string_view::npos) {
      out += '\n';
      Indent(out, continuation);
      column = continuation;
      continue;
    }
    out += c;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
  }
}

// Compares keys as texts, before quoting. The set holds views into the node's own strings, so the
// mapping must stay unchanged while it runs.
Status CheckKeys(const Node& m) {
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, _] : m.members()) {
    if (!seen.insert(key).second) return Failf("yaml: duplicate key {}", DoubleQuoted(key));
  }
  return Ok();
}

// Declared ahead because mappings, sequences and values nest in one another.
Status WriteMapping(std::string& out, const Node& m, std::size_t indent, bool inline_first);
Status WriteSequence(std::string& out, const Node& s, std::size_t indent);

// The rest of a line that holds a key, and what follows under it.
Status WriteValue(std::string& out, const Node& v, std::size_t indent) {
  // The caller has written the key and its colon. The blank after the colon is added per case, so
  // a nested block leaves none at the end of the line, and each case finishes its own line.
  switch (v.kind()) {
    case Node::Kind::kMap:
      if (v.empty()) {
        out += " {}\n";
        return Ok();
      }
      out += '\n';
      return WriteMapping(out, v, indent + 2, false);
    case Node::Kind::kSeq:
      // Without this the key would have nothing under it and read back as null.
      if (v.empty()) {
        out += " []\n";
        return Ok();
      }
      out += '\n';
      return WriteSequence(out, v, indent);
    default:
      out += ' ';
      WriteScalar(out, v, indent + 2);
      out += '\n';
      return Ok();
  }
}

// With `inline_first` the first key follows a dash already on the line. For a list at indentation
// 2 the mapping gets 4: "  - url: ..." and then "    x: true", so both keys start in the same
// column.
Status WriteMapping(std::string& out, const Node& m, std::size_t indent, bool inline_first) {
  if (auto st = CheckKeys(m); !st) return st;
  bool first = true;
  for (const auto& [key, value] : m.members()) {
    if (!(first && inline_first)) Indent(out, indent);
    first = false;
    out += Scalar(key);
    out += ':';
    if (auto st = WriteValue(out, value, indent); !st) return st;
  }
  return Ok();
}

Status WriteSequence(std::string& out, const Node& s, std::size_t indent) {
  for (const Node& item : s.items()) {
    Indent(out, indent);
    out += '-';
    switch (item.kind()) {
      case Node::Kind::kMap:
        if (item.empty()) {
          out += " {}\n";
          break;
        }
        out += ' ';
        // The blank is written above, so the first key lands two columns right of the dash, where
        // the later keys are indented to.
        if (auto st = WriteMapping(out, item, indent + 2, true); !st) return st;
        break;
      case Node::Kind::kSeq:
        if (item.empty()) {
          out += " []\n";
          break;
        }
        out += '\n';
        if (auto st = WriteSequence(out, item, indent + 2); !st) return st;
        break;
      default:
        out += ' ';
        WriteScalar(out, item, indent + 2);
        out += '\n';
    }
  }
  return Ok();
}

}  // namespace

Node Node::Text(std::string_view text) {
  Node n(Kind::kText);
  n.scalar_ = std::string(text);
  return n;
}

Node Node::Int(std::int64_t value) {
  Node n(Kind::kLiteral);
  n.scalar_ = std::to_string(value);
  return n;
}

Node Node::Bool(bool value) {
  Node n(Kind::kLiteral);
  n.scalar_ = value ? "true" : "false";
  return n;
}

Node Node::Texts(const std::vector<std::string>& texts) {
  Node n(Kind::kSeq);
  n.items_.reserve(texts.size());
  for (const std::string& t : texts) n.items_.push_back(Text(t));
  return n;
}

// Appends without looking for an equal key; a duplicate shows up only when CheckKeys runs at
// writing time.
Node& Node::Set(std::string_view key, Node value) {
  members_.emplace_back(std::string(key), std::move(value));
  return *this;
}

Node& Node::Push(Node value) {
  items_.push_back(std::move(value));
  return *this;
}

// Never folds, which keys rely on: a key has to stay on one line with its colon.
std::string Scalar(std::string_view text) {
  return NeedsQuotes(text) ? DoubleQuoted(text) : std::string(text);
}

Result<std::string> EmitMember(std::string_view key, const Node& value, std::size_t indent) {
  // The indentation is part of the text from the start, so the column count in WriteScalar, and
  // with it each fold, comes out as in the whole document.
  std::string out(indent, ' ');
  out += Scalar(key);
  out += ':';
  if (auto st = WriteValue(out, value, indent); !st) return Fail(st.error());
  return out;
}

Result<std::string> Emit(const Node& document) {
  std::string out;
  Status st = Ok();
  switch (document.kind()) {
    case Node::Kind::kMap:
      // An empty mapping would otherwise give an empty text, which reads as null.
      if (document.empty()) return std::string("{}\n");
      st = WriteMapping(out, document, 0, false);
      break;
    case Node::Kind::kSeq:
      if (document.empty()) return std::string("[]\n");
      st = WriteSequence(out, document, 0);
      break;
    default:
      WriteScalar(out, document, 2);
      out += '\n';
  }
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace keldra::yaml
