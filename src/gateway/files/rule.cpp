/*
 * Turns Traefik rule texts into a tree of terms and answers three separate questions from it.
 * RuleParser comes first each time, and its empty result means something different to each caller.
 * JudgeRule is strict: it fills a RuleShape with what a route can carry, or gives the reason for
 * refusing the rule. ReachOfRule leans wide: what it cannot bound it leaves open, so that
 * ReachesMeet can compare two rules without running a request. RuleMatcher compiles the tree once,
 * patterns included, and then evaluates single requests against it.
 */
#include "gateway/files/rule.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <regex>
#include <set>
#include <type_traits>
#include <unordered_set>

#include "gateway/model/cidr.h"
#include "lib/base/strings.h"

namespace keldra::gateway::files {

namespace {

// One node of a parsed rule: a matcher with its arguments, or an operator over its operands.
struct RuleTerm {
  // kMatch terms use name and args, the operators use operands. kNot has exactly one operand, kAnd
  // and kOr have two or more, because Joined hands a lone operand back unwrapped.
  enum class Op { kMatch, kAnd, kOr, kNot };
  Op op = Op::kMatch;
  std::string name;  // the matcher, as written
  std::vector<std::string> args;
  // Quoted in refusal reasons. A group includes its parentheses, except around a single matcher,
  // which keeps its own text.
  std::string text;  // the term as written
  std::vector<RuleTerm> operands;
};

// A recursive-descent reader of the rule grammar: `||` binds looser than `&&`, `!` tightest,
// parentheses group, arguments are texts in backquotes or double quotes. Nesting is bounded, a
// negation counting as one level, so that an uploaded rule of a million parentheses or `!`
// cannot exhaust the stack.
class RuleParser {
 public:
  // Holds a view, so the rule text must outlive the parser. The terms copy what they take from it
  // and may outlive both.
  explicit RuleParser(std::string_view text) : s_(text) {}

  // The whole text has to be one expression: anything left after it, as in "Host(`a`) x", makes
  // the rule unreadable. So does an empty text, since a matcher needs a name.
  std::optional<RuleTerm> Parse() {
    auto t = Or(0);
    SkipBlanks();
    if (!t || pos_ != s_.size()) return std::nullopt;
    return t;
  }

 private:
  // Depth grows by one for each "(" or "!" entered, not for each operand, so 32 nested levels read
  // and a 33rd does not. The bound also limits the recursion of the functions that later walk the
  // tree.
  static constexpr int kMaxDepth = 32;

  void SkipBlanks() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) pos_++;
  }

  // Blanks are skipped even when the token is not there, so a failed Eat can still move pos_.
  // Callers that cut out text by position have to allow for that.
  bool Eat(std::string_view token) {
    SkipBlanks();
    if (!s_.substr(pos_).starts_with(token)) return false;
    pos_ += token.size();
    return true;
  }

  // Serves both binary levels: `||` takes And operands and `&&` takes Unary ones, which is what
  // makes `&&` bind tighter. So a || b && c becomes an or of a and (b && c). An operator with
  // nothing readable after it fails the whole rule.
  std::optional<RuleTerm> Joined(RuleTerm::Op op, std::string_view token, int depth) {
    std::size_t start = pos_;
    auto first = op == RuleTerm::Op::kOr ? And(depth) : Unary(depth);
    if (!first) return std::nullopt;
    RuleTerm joined{.op = op};
    joined.operands.push_back(std::move(*first));
    while (Eat(token)) {
      auto next = op == RuleTerm::Op::kOr ? And(depth) : Unary(depth);
      if (!next) return std::nullopt;
      joined.operands.push_back(std::move(*next));
    }
    if (joined.operands.size() == 1) return std::move(joined.operands[0]);
    // start was taken before leading blanks, and the last failed Eat went past trailing ones, so
    // the cut needs trimming.
    joined.text = std::string(strings::Trim(s_.substr(start, pos_ - start)));
    return joined;
  }

  std::optional<RuleTerm> Or(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    return Joined(RuleTerm::Op::kOr, "||", depth);
  }
  std::optional<RuleTerm> And(int depth) { return Joined(RuleTerm::Op::kAnd, "&&", depth); }

  std::optional<RuleTerm> Unary(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    SkipBlanks();
    std::size_t start = pos_;
    if (Eat("!")) {
      // Reads one unary term and no further, so !a && b negates a alone.
      auto inner = Unary(depth + 1);
      if (!inner) return std::nullopt;
      RuleTerm t{.op = RuleTerm::Op::kNot};
      t.operands.push_back(std::move(*inner));
      t.text = std::string(s_.substr(start, pos_ - start));
      return t;
    }
    if (Eat("(")) {
      // Inside parentheses reading starts again at the loosest operator, one level deeper.
      auto inner = Or(depth + 1);
      if (!inner || !Eat(")")) return std::nullopt;
      // A group keeps its parentheses in what it shows, so that a reason names it as written.
      if (inner->op != RuleTerm::Op::kMatch)
        inner->text = std::string(s_.substr(start, pos_ - start));
      return inner;
    }
    return Matcher();
  }

  // Accepts a matcher with no arguments, such as Host(), so later stages must check args before
  // relying on one. A trailing comma is refused, because a quoted text must follow it.
  std::optional<RuleTerm> Matcher() {
    SkipBlanks();
    std::size_t start = pos_;
    while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) pos_++;
    RuleTerm t{.name = std::string(s_.substr(start, pos_ - start))};
    if (t.name.empty() || !Eat("(")) return std::nullopt;
    SkipBlanks();
    if (!Eat(")")) {
      do {
        SkipBlanks();
        if (pos_ >= s_.size() || (s_[pos_] != '`' && s_[pos_] != '"')) return std::nullopt;
        char quote = s_[pos_++];
        // The argument runs to the next quote of the same kind. Commas, parentheses and the other
        // quote character inside it are plain text.
        std::size_t end = s_.find(quote, pos_);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view arg = s_.substr(pos_, end - pos_);
        // A double-quoted text may hold escapes; rather than guess what they mean, the rule
        // is not read.
        if (quote == '"' && arg.find('\\') != std::string_view::npos) return std::nullopt;
        // Kept with its blanks and case: host patterns, paths and methods each treat those
        // differently later.
        t.args.emplace_back(arg);
        pos_ = end + 1;
      } while (Eat(","));
      if (!Eat(")")) return std::nullopt;
    }
    t.text = std::string(s_.substr(start, pos_ - start));
    return t;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The operands of nested operators of one kind, flattened: a && (b && c) is a, b, c.
void Flatten(const RuleTerm& t, RuleTerm::Op op, std::vector<const RuleTerm*>& out) {
  // A term of another kind is one entry even if it is an operator itself: a && (b || c) gives a
  // and (b || c). The pointers lead into the parsed tree, which must outlive the list.
  if (t.op != op) {
    out.push_back(&t);
    return;
  }
  for (const RuleTerm& o : t.operands) Flatten(o, op, out);
}

// A host pattern that accepts exactly one label in front of a domain, as the routes file writes
// a wildcard: ^[^.]+\. then the escaped domain and $.
std::optional<std::string> OneLabelWildcard(std::string_view pattern) {
  // For example ^[^.]+\.example\.com$ becomes *.example.com: the front and the $ are cut off, and
  // example\.com is unescaped to example.com.
  constexpr std::string_view kFront = "^[^.]+\\.";
  // The size check leaves at least one character between the front and the $, and keeps the length
  // computed for the domain from wrapping below zero.
  if (pattern.size() <= kFront.size() + 1 || !pattern.starts_with(kFront) ||
      !pattern.ends_with('$')) {
    return std::nullopt;
  }
  std::string_view domain = pattern.substr(kFront.size(), pattern.size() - kFront.size() - 1);
  if (domain.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string plain;
  for (std::size_t i = 0; i < domain.size(); i++) {
    char c = domain[i];
    if (c == '\\' && i + 1 < domain.size()) {
      // Takes the character after the backslash and steps over it, so that an escaped dot joins
      // the name instead of failing the check for special characters.
      plain += domain[++i];
      continue;
    }
    // Anything unescaped that a pattern reads specially makes it more than one name.
    if (std::string_view(".+*?()|[]{}^$").find(c) != std::string_view::npos) return std::nullopt;
    plain += c;
  }
  if (plain.empty()) return std::nullopt;
  return "*." + strings::ToLower(plain);
}

// The domain a host pattern keeps its names under, when its end is a literal domain after an
// escaped dot ("^.+\\.files\\.example\\.org$" → "files.example.org"): "**.files.example.org",
// any number of labels in front. None when the pattern may name hosts anywhere.
std::optional<std::string> DeepWildcard(std::string_view pattern) {
  // Reads backwards from the $, because only the end has to be literal. For
  // ^.+\.files\.example\.org$ it collects "gro.elpmaxe.selif.", stops at the +, drops the last dot
  // and turns the rest around to files.example.org.
  if (!pattern.ends_with('$')) return std::nullopt;
  pattern.remove_suffix(1);
  std::string reversed;
  std::size_t i = pattern.size();
  while (i > 0) {
    char c = pattern[i - 1];
    // Both characters of an escaped dot are consumed together. An unescaped dot stands for any
    // character, so it falls through to the test below and ends the literal part.
    if (c == '.' && i >= 2 && pattern[i - 2] == '\\') {
      reversed += '.';
      i -= 2;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) break;
    reversed += c;
    i--;
  }
  // What the literal end starts with must be a whole label's dot, and more than one label stay.
  if (!reversed.ends_with('.')) return std::nullopt;
  // rbegin() + 1 leaves out the dot that separated the domain from the pattern in front of it.
  std::string domain(reversed.rbegin() + 1, reversed.rend());
  // A single label is too wide to keep: ^.+\.org$ leaves org, which has no dot, and gives none.
  if (domain.empty() || domain.find('.') == std::string::npos || domain.ends_with('.')) {
    return std::nullopt;
  }
  return "**." + strings::ToLower(domain);
}

// The kinds of condition RuleJudge can carry, each at most once in a rule; kOther leads to a
// refusal.
enum class Family { kHost, kPath, kMethod, kOther };

// The two rule worlds do not mix: with sni set, Host, PathPrefix and Method are all kOther, and
// without it HostSNI is. Names compare without case.
Family FamilyOf(const RuleTerm& m, bool sni) {
  std::string name = strings::ToLower(m.name);
  if (sni ? (name == "hostsni" || name == "hostsniregexp")
          : (name == "host" || name == "hostregexp")) {
    return Family::kHost;
  }
  if (!sni && name == "pathprefix") return Family::kPath;
  if (!sni && name == "method") return Family::kMethod;
  return Family::kOther;
}

// Why a matcher a route has no equivalent for cannot be dropped either.
std::string OtherMatcher(const RuleTerm& m) {
  std::string name = strings::ToLower(m.name);
  std::string_view why = "has no equivalent in a gateway route";
  if (name == "path") {
    why = "matches one exact path, and a route matches path prefixes";
  } else if (name == "pathregexp") {
    why = "matches paths by a pattern, and a route matches path prefixes";
  } else if (name == "header" || name == "headerregexp") {
    why = "requires a request header, which a route cannot";
  } else if (name == "query" || name == "queryregexp") {
    why = "requires a query parameter, which a route cannot";
  } else if (name == "clientip") {
    why = "limits the client addresses inside the rule, which a route cannot";
  } else if (name == "alpn") {
    why = "requires a TLS protocol, which a route cannot";
  }
  return fmt::format("rule matcher {} {}", m.text, why);
}

// Judges one rule and is then spent, since Run moves shape_ out. Run splits the rule into its
// top-level `&&` conditions, Condition sorts each by kind, and Hosts and Methods fill the shape.
// The first refusal ends the work and replaces whatever had been gathered.
class RuleJudge {
 public:
  RuleJudge(std::string_view rule, bool sni) : rule_(rule), sni_(sni) {}

  RuleShape Run() {
    auto parsed = RuleParser(rule_).Parse();
    if (!parsed) return Refused(fmt::format("rule {} does not read", strings::Quoted(rule_)));
    std::vector<const RuleTerm*> conditions;
    // A rule without `&&` comes out as a single condition. The pointers refer to parsed, which
    // stays alive until Run returns.
    Flatten(*parsed, RuleTerm::Op::kAnd, conditions);
    for (const RuleTerm* c : conditions) {
      if (!Condition(*c, conditions.size())) return std::move(shape_);
    }
    // A catch-all leaves Hosts empty, so it has to return before the check for missing hosts. It
    // was accepted only as the sole condition, so there are no exclusions left to check.
    if (shape_.CatchAll) return std::move(shape_);
    if (shape_.Hosts.empty()) {
      return Refused(
          fmt::format("no {}() in rule {}", sni_ ? "HostSNI" : "Host", strings::Quoted(rule_)));
    }
    // Checked after all conditions are read, because a negation may stand before the wildcard it
    // belongs to, as in !Host(`a.example.com`) && HostRegexp(...).
    for (const std::string& name : shape_.Excluded) {
      if (!UnderWildcard(name)) {
        return Refused(fmt::format(
            "rule {} excludes {}, which is no single name under one of its wildcards, and a "
            "route cannot exclude it",
            strings::Quoted(rule_), name));
      }
    }
    return std::move(shape_);
  }

 private:
  // Forgets what was read: a refused rule carries nothing but its reason.
  RuleShape Refused(std::string why) {
    // Returns a copy, so Run can return the call directly, while Condition and its helpers ignore
    // it and report false; Run then moves the same refusal out of shape_.
    shape_ = RuleShape{.Refusal = std::move(why)};
    return shape_;
  }

  // One condition of the rule's top-level conjunction; false once the rule is refused.
  bool Condition(const RuleTerm& c, std::size_t count) {
    if (c.op == RuleTerm::Op::kNot) {
      const RuleTerm& inner = c.operands[0];
      // A wildcard that gives way to a name another route serves is how the routes file writes
      // it; any other negation excludes requests a route would serve.
      std::string name = strings::ToLower(inner.name);
      // Parentheses around a single matcher vanish in parsing, so !(Host(`a`)) is accepted like
      // !Host(`a`). With several arguments each name is excluded.
      if (inner.op == RuleTerm::Op::kMatch && name == (sni_ ? "hostsni" : "host") &&
          !inner.args.empty()) {
        for (const std::string& a : inner.args) {
          shape_.Excluded.push_back(strings::ToLower(strings::Trim(a)));
        }
        // Leaves before seen_ is touched, so a rule may have several negations beside its one host
        // condition.
        return true;
      }
      Refused(fmt::format("negation {} excludes requests, which a route cannot", c.text));
      return false;
    }
    std::vector<const RuleTerm*> choices;
    Flatten(c, RuleTerm::Op::kOr, choices);
    std::optional<Family> family;
    for (const RuleTerm* m : choices) {
      // After flattening `||`, a choice that is still an operator is an `&&` or a negation inside
      // the alternatives, for which the shape has no place.
      if (m->op != RuleTerm::Op::kMatch) {
        Refused(
            fmt::format("condition {} combines matchers in a way a route cannot carry", c.text));
        return false;
      }
      Family f = FamilyOf(*m, sni_);
      if (f == Family::kOther) {
        Refused(sni_ && strings::ToLower(m->name) != "hostsni"
                    ? fmt::format("rule matcher {} has no equivalent for a TCP route", m->text)
                    : OtherMatcher(*m));
        return false;
      }
      // Host(`a`) || PathPrefix(`/b`) asks for either, but the shape keeps hosts and prefixes in
      // separate lists and cannot tell that apart from asking for both.
      if (family && *family != f) {
        Refused(
            fmt::format("condition {} mixes kinds of matcher, which a route cannot carry", c.text));
        return false;
      }
      family = f;
    }
    // Values of one kind are appended to one list, where they are alternatives. Host(`a`) &&
    // Host(`b`) matches no request, yet gathered that way it would serve both hosts.
    if (!seen_.insert(*family).second) {
      Refused(
          fmt::format("condition {} narrows an earlier one of its kind, which a route cannot "
                      "carry",
                      c.text));
      return false;
    }
    switch (*family) {
      case Family::kHost:
        return Hosts(choices, count);
      case Family::kPath:
        for (const RuleTerm* m : choices) {
          // Traefik refuses the rule: read as no prefix, it would serve the whole host.
          if (m->args.empty() || std::ranges::any_of(m->args, [](const std::string& a) {
                return strings::Trim(a).empty();
              })) {
            Refused(fmt::format("rule matcher {} names no path, and Traefik refuses the rule",
                                m->text));
            return false;
          }
          // Prefixes are stored as written, neither trimmed nor lowercased, unlike hosts.
          for (const std::string& a : m->args) shape_.Prefixes.push_back(a);
        }
        return true;
      case Family::kMethod:
        return Methods(c, choices);
      default:
        return false;
    }
  }

  // Matchers joined by `||` and several arguments of one matcher mean the same, so all go into one
  // list. The count of top-level conditions is needed to tell whether a catch-all stands alone.
  bool Hosts(const std::vector<const RuleTerm*>& choices, std::size_t conditions) {
    for (const RuleTerm* m : choices) {
      bool pattern = strings::ToLower(m->name).ends_with("regexp");
      if (m->args.empty()) {
        Refused(fmt::format("rule matcher {} names no host", m->text));
        return false;
      }
      for (const std::string& a : m->args) {
        // Traefik compares the text as written: a blank inside the quotes matches no request's
        // host, and trimmed it would match one.
        if (!pattern && std::ranges::any_of(a, [](unsigned char c) { return std::isspace(c); })) {
          Refused(
              fmt::format("rule matcher {} names a host with blanks, which no request's host "
                          "matches",
                          m->text));
          return false;
        }
        std::string host = strings::ToLower(strings::Trim(a));
        // Even HostSNI(`*`) && !HostSNI(`a`) is refused here, since it makes two conditions.
        if (sni_ && !pattern && host == "*") {
          if (choices.size() != 1 || m->args.size() != 1 || conditions != 1) {
            Refused(fmt::format(
                "rule {} combines HostSNI(`*`) with other matchers, which a stream route cannot",
                strings::Quoted(rule_)));
            return false;
          }
          shape_.CatchAll = true;
          return true;
        }
        if (pattern) {
          auto wildcard = OneLabelWildcard(a);
          if (!wildcard) {
            Refused(fmt::format(
                "rule matcher {} matches host names by a pattern a route cannot carry (only one "
                "label in front of a domain)",
                m->text));
            return false;
          }
          // Replaces the lowercased pattern text with the wildcard read from the argument as
          // written.
          host = *wildcard;
        }
        if (host.empty()) {
          Refused(fmt::format("rule matcher {} names no host", m->text));
          return false;
        }
        // The first mention decides a host's place in the list and later duplicates are dropped.
        // named_ takes its copy before the string is moved away.
        if (named_.insert(host).second) shape_.Hosts.push_back(std::move(host));
      }
    }
    return true;
  }

  bool Methods(const RuleTerm& c, const std::vector<const RuleTerm*>& choices) {
    // A set, so order, repetition and the split over `||` do not matter: Method(`get`, `HEAD`) ||
    // Method(`OPTIONS`) passes. Method() leaves the set empty and is refused.
    std::set<std::string> methods;
    for (const RuleTerm* m : choices) {
      for (const std::string& a : m->args) {
        std::string method(strings::Trim(a));
        std::ranges::transform(method, method.begin(), [](unsigned char ch) {
          return static_cast<char>(std::toupper(ch));
        });
        methods.insert(std::move(method));
      }
    }
    if (methods != std::set<std::string>{"GET", "HEAD", "OPTIONS"}) {
      Refused(fmt::format(
          "condition {} limits the methods otherwise than a route can (GET, HEAD and OPTIONS "
          "together)",
          c.text));
      return false;
    }
    shape_.ReadOnly = true;
    return true;
  }

  // Swaps the first label for a star and looks that up: a.example.com asks for *.example.com.
  // a.b.example.com asks for *.b.example.com, so *.example.com does not cover it, in keeping with
  // a wildcard of one label.
  bool UnderWildcard(const std::string& name) const {
    auto dot = name.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    return named_.contains("*" + name.substr(dot));
  }

  std::string_view rule_;
  bool sni_;
  std::unordered_set<std::string> named_;  // shape_.Hosts, for finding one among thousands
  RuleShape shape_;
  std::set<Family> seen_;
};

}  // namespace

RuleShape JudgeRule(std::string_view rule, bool sni) { return RuleJudge(rule, sni).Run(); }

}  // namespace keldra::gateway::files

// ---- the requests a rule can reach ---------------------------------------------------------

namespace keldra::gateway::files {

namespace {

// Intersects two lists of alternatives. No list means no limit, so the other side stands as it is,
// while an empty list means nothing is left. Otherwise each pair is tried with meet, which returns
// what both allow or none.
template <typename T, typename Meet>
std::optional<std::vector<T>> Narrowed(const std::optional<std::vector<T>>& a,
                                       const std::optional<std::vector<T>>& b, Meet meet) {
  if (!a) return b;
  if (!b) return a;
  std::vector<T> out;
  for (const T& x : *a) {
    for (const T& y : *b) {
      if (auto both = meet(x, y); both && std::ranges::find(out, *both) == out.end()) {
        out.push_back(*both);
      }
    }
  }
  return out;
}

// Unites two lists of alternatives. If either side has no limit the union has none, the reverse of
// Narrowed, where the limited side wins.
template <typename T>
std::optional<std::vector<T>> Widened(const std::optional<std::vector<T>>& a,
                                      const std::optional<std::vector<T>>& b) {
  if (!a || !b) return std::nullopt;
  std::vector<T> out = *a;
  if constexpr (std::is_same_v<T, std::string>) {
    // A rule may name thousands of hosts one `||` at a time: no search through those before.
    std::unordered_set<std::string> in(out.begin(), out.end());
    for (const T& y : *b) {
      if (in.insert(y).second) out.push_back(y);
    }
  } else {
    for (const T& y : *b) {
      if (std::ranges::find(out, y) == out.end()) out.push_back(y);
    }
  }
  return out;
}

// The host both name, the more precise one; none when they cannot be the same.
std::optional<std::string> HostBoth(const std::string& a, const std::string& b) {
  if (!HostsMeet(a, b)) return std::nullopt;
  return a.starts_with("*.") ? b : a;
}

// Gives the narrower of two path conditions: an exact path wins over a prefix it begins with, and
// the longer of two prefixes wins, so /app and /app/v1 give /app/v1. The comparison is by text,
// not by segment.
std::optional<PathMatch> PathBoth(const PathMatch& a, const PathMatch& b) {
  if (a.Exact && b.Exact) return a.Path == b.Path ? std::optional(a) : std::nullopt;
  if (a.Exact) return a.Path.starts_with(b.Path) ? std::optional(a) : std::nullopt;
  if (b.Exact) return b.Path.starts_with(a.Path) ? std::optional(b) : std::nullopt;
  if (a.Path.starts_with(b.Path)) return a;
  if (b.Path.starts_with(a.Path)) return b;
  return std::nullopt;
}

std::optional<std::string> SameText(const std::string& a, const std::string& b) {
  return a == b ? std::optional(a) : std::nullopt;
}

// True for a list that is there and has no entries; a missing list stands for no limit and is not
// empty.
bool Empty(const auto& list) { return list && list->empty(); }

// The reach of two terms joined by `&&`. Exclusions are united, since each side's still holds;
// both are real lists, so value() has something to return.
RuleReach Both(const RuleReach& a, const RuleReach& b) {
  RuleReach out{.Nothing = a.Nothing || b.Nothing,
                .Hosts = Narrowed(a.Hosts, b.Hosts, HostBoth),
                .Paths = Narrowed(a.Paths, b.Paths, PathBoth),
                .Methods = Narrowed(a.Methods, b.Methods, SameText),
                .NotHosts = Widened<std::string>(a.NotHosts, b.NotHosts).value()};
  // Host(`a`) && Host(`b`) leaves an empty host list. Setting Nothing lets an enclosing `||` skip
  // the term and ReachesMeet answer at once.
  if (Empty(out.Hosts) || Empty(out.Paths) || Empty(out.Methods)) out.Nothing = true;
  return out;
}

// A matcher not handled here, such as a header or client address, leaves the reach without limits,
// because narrowing on something untracked could hide an overlap.
RuleReach MatcherReach(const RuleTerm& m) {
  std::string name = strings::ToLower(m.name);
  RuleReach out;
  if (m.args.empty()) return out;
  if (name == "host" || name == "hostregexp" || name == "hostsni" || name == "hostsniregexp") {
    std::vector<std::string> hosts;
    for (const std::string& a : m.args) {
      if (name == "hostsni" && strings::Trim(a) == "*") return out;  // every connection
      if (name == "host" || name == "hostsni") {
        hosts.push_back(strings::ToLower(strings::Trim(a)));
      } else if (auto wildcard = OneLabelWildcard(a)) {
        hosts.push_back(*wildcard);
      } else if (auto deep = DeepWildcard(a)) {
        hosts.push_back(*deep);
      } else {
        // Arguments are alternatives, so one without a bound removes the bound for the whole
        // matcher, and the hosts gathered so far are dropped.
        return out;  // a pattern: any host
      }
    }
    out.Hosts = std::move(hosts);
  } else if (name == "pathprefix" || name == "path") {
    std::vector<PathMatch> paths;
    for (const std::string& a : m.args) paths.push_back(PathMatch{a, name == "path"});
    out.Paths = std::move(paths);
  } else if (name == "method") {
    std::vector<std::string> methods;
    for (const std::string& a : m.args) {
      std::string method(strings::Trim(a));
      std::ranges::transform(method, method.begin(),
                             [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
      methods.push_back(std::move(method));
    }
    out.Methods = std::move(methods);
  }
  return out;
}

RuleReach TermReach(const RuleTerm& t) {
  switch (t.op) {
    case RuleTerm::Op::kMatch:
      return MatcherReach(t);
    case RuleTerm::Op::kAnd: {
      // Starts without limits, which leaves the first operand unchanged in Both.
      RuleReach out;
      for (const RuleTerm& o : t.operands) out = Both(out, TermReach(o));
      return out;
    }
    case RuleTerm::Op::kOr: {
      // Widened in place: a rule may name thousands of hosts one `||` at a time, and copying
      // what is gathered at each of them would cost their square.
      RuleReach out{.Nothing = true};
      // Mirrors out.Hosts to find duplicates without searching the list.
      std::unordered_set<std::string> hosts;
      for (const RuleTerm& o : t.operands) {
        RuleReach one = TermReach(o);
        if (one.Nothing) continue;
        if (out.Nothing) {
          // The first operand that reaches something replaces the empty start. NotHosts is left
          // behind on purpose: a host one alternative gives way to may still be reached through
          // another.
          out = RuleReach{.Hosts = std::move(one.Hosts),
                          .Paths = std::move(one.Paths),
                          .Methods = std::move(one.Methods)};
          if (out.Hosts) hosts.insert(out.Hosts->begin(), out.Hosts->end());
          continue;
        }
        if (!out.Hosts || !one.Hosts) {
          // Once removed the limit stays off, since later operands find out.Hosts missing and come
          // here again.
          out.Hosts.reset();
        } else {
          for (std::string& h : *one.Hosts) {
            if (hosts.insert(h).second) out.Hosts->push_back(std::move(h));
          }
        }
        // Each list widens on its own, so the pairing between them is lost: (Host(`a`) &&
        // Path(`/x`)) || (Host(`b`) && Path(`/y`)) also counts a with /y. The result is wider than
        // the rule, not narrower.
        out.Paths = Widened(out.Paths, one.Paths);
        out.Methods = Widened(out.Methods, one.Methods);
      }
      return out;
    }
    case RuleTerm::Op::kNot: {
      // Giving way to named hosts is told exactly; what any other negation leaves can be
      // anything.
      const RuleTerm& inner = t.operands[0];
      RuleReach out;
      if (inner.op == RuleTerm::Op::kMatch && strings::ToLower(inner.name) == "host") {
        for (const std::string& a : inner.args) {
          out.NotHosts.push_back(strings::ToLower(strings::Trim(a)));
        }
      }
      // Hosts stays without a limit: !Host(`a.com`) reaches any host, with a.com noted in
      // NotHosts.
      return out;
    }
  }
  return {};
}

// Whether the two can name one host that neither gives way to.
bool HostsOverlap(const RuleReach& a, const RuleReach& b) {
  // A wildcard stays open whatever is excluded, because a finite list of names cannot use it up. A
  // plain name is open unless one of the two rules gives way to it.
  auto open = [&](const std::string& h) {
    if (h.starts_with("*.")) return true;
    return std::ranges::find(a.NotHosts, h) == a.NotHosts.end() &&
           std::ranges::find(b.NotHosts, h) == b.NotHosts.end();
  };
  if (!a.Hosts && !b.Hosts) return true;
  if (!a.Hosts || !b.Hosts) return std::ranges::any_of(a.Hosts ? *a.Hosts : *b.Hosts, open);
  for (const std::string& x : *a.Hosts) {
    for (const std::string& y : *b.Hosts) {
      // The shared host is what must be open, not x or y. If one rule has *.example.com without
      // app.example.com and the other names app.example.com, they share just the excluded name and
      // do not overlap.
      if (auto both = HostBoth(x, y); both && open(*both)) return true;
    }
  }
  return false;
}

template <typename T, typename Meet>
bool ListsMeet(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b,
               Meet meet) {
  auto both = Narrowed(a, b, meet);
  return !both || !both->empty();
}

}  // namespace

// Works in either order of arguments and compares the text as it is, so callers pass lowercase
// names. Two different one-label wildcards do not meet.
bool HostsMeet(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Removing the stars leaves a leading dot, so **.example.com meets *.a.example.com through the
  // ending .example.com. The second comparison also lets it meet example.com itself.
  auto deep = [](std::string_view wildcard, std::string_view name) {
    if (!wildcard.starts_with("**.")) return false;
    std::string_view domain = wildcard.substr(2);  // ".d"
    if (name.starts_with("**.")) name.remove_prefix(2);
    if (name.starts_with("*.")) name.remove_prefix(1);
    return name.ends_with(domain) || name == domain.substr(1);
  };
  if (deep(a, b) || deep(b, a)) return true;
  // The part in front of the domain must be one label: *.example.com meets a.example.com, but not
  // a.b.example.com or example.com.
  auto under = [](std::string_view wildcard, std::string_view name) {
    if (!wildcard.starts_with("*.") || name.starts_with("*.")) return false;
    std::string_view domain = wildcard.substr(1);  // ".d"
    return name.size() > domain.size() && name.ends_with(domain) &&
           name.substr(0, name.size() - domain.size()).find('.') == std::string_view::npos;
  };
  return under(a, b) || under(b, a);
}

RuleReach ReachOfRule(std::string_view rule) {
  auto parsed = RuleParser(rule).Parse();
  // An unreadable rule gets a reach without limits, so it counts as meeting any rule that can
  // reach something.
  if (!parsed) return {};
  return TermReach(*parsed);
}

// Hosts, paths and methods must each overlap. Since a reach can be wider than its rule, true means
// the two may share a request, not that they do.
bool ReachesMeet(const RuleReach& a, const RuleReach& b) {
  if (a.Nothing || b.Nothing) return false;
  return HostsOverlap(a, b) && ListsMeet(a.Paths, b.Paths, PathBoth) &&
         ListsMeet(a.Methods, b.Methods, SameText);
}

// ---- matching one request ---------------------------------------------------------------

std::string NormalHost(std::string_view host) {
  // Makes "Example.com. " into example.com. One trailing dot is dropped, and a text that is just a
  // dot stays.
  std::string out = strings::ToLower(strings::Trim(host));
  if (out.size() > 1 && out.ends_with('.')) out.pop_back();
  return out;
}

// A RuleTerm made ready for matching: it owns its strings and compiled patterns and needs neither
// the rule text nor the parsed tree.
struct RuleMatcher::Node {
  RuleTerm::Op op = RuleTerm::Op::kMatch;
  std::string name;  // lower case
  std::vector<std::string> args;
  // Either empty or one for each entry of args in the same order; the matching code uses one index
  // for both.
  std::vector<std::regex> patterns;
  std::vector<Node> operands;
};

namespace {

constexpr auto kPatternFlags = std::regex::ECMAScript | std::regex::optimize;
constexpr std::size_t kMaxPattern = 512;

// A v2 template ("{sub:[a-z]+}.example.com", "/{section:(admin|api)}") as a pattern: each
// placeholder its own expression (or one label or segment when it names none), the rest literal.
std::optional<std::string> TemplatePattern(std::string_view t, bool host) {
  // For example {sub:[a-z]+}.example.com becomes (?:[a-z]+)\.example\.com, and /{id} becomes
  // /[^/]+. Anchors are left to the caller, since a prefix needs just the front one.
  std::string out;
  for (std::size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (c != '{') {
      if (std::string_view(".+*?()|[]{}^$\\/").find(c) != std::string_view::npos) out += '\\';
      out += c;
      continue;
    }
    // Counts nested braces, so that {id:[0-9]{2}} ends at its last brace and keeps the quantifier.
    // A brace left open makes the template unreadable.
    int depth = 1;
    std::size_t j = i + 1;
    for (; j < t.size() && depth > 0; j++) {
      if (t[j] == '{') depth++;
      if (t[j] == '}') depth--;
    }
    if (depth != 0) return std::nullopt;
    // j is one past the closing brace, so both braces come off the length: for {id} at 0, j is 4
    // and two characters remain. The group put around an expression keeps an alternation such as
    // admin|api from splitting the whole pattern.
    std::string_view inner = t.substr(i + 1, j - i - 2);
    auto colon = inner.find(':');
    out += colon == std::string_view::npos ? (host ? "[^.]+" : "[^/]+")
                                           : "(?:" + std::string(inner.substr(colon + 1)) + ")";
    // The loop's own i++ then lands on the first character after the placeholder.
    i = j - 1;
  }
  return out;
}

// Copies the tree bottom up and compiles its patterns. One term that cannot be evaluated fails the
// whole rule, since the result would otherwise depend on a guess.
std::optional<RuleMatcher::Node> Compiled(const RuleTerm& t, bool v2) {
  RuleMatcher::Node n{.op = t.op, .name = strings::ToLower(t.name), .args = t.args};
  for (const RuleTerm& o : t.operands) {
    auto c = Compiled(o, v2);
    if (!c) return std::nullopt;
    n.operands.push_back(std::move(*c));
  }
  if (t.op != RuleTerm::Op::kMatch) return n;
  static const std::set<std::string> known{
      "host",     "hostregexp", "path",          "pathprefix",    "pathregexp", "method",
      "header",   "headers",    "headerregexp",  "headersregexp", "query",      "queryregexp",
      "clientip", "hostsni",    "hostsniregexp", "alpn",          "hostheader"};
  // An unknown matcher cannot simply count as not matching, because a negation above it would turn
  // that into a match.
  if (!known.contains(n.name) || n.args.empty()) return std::nullopt;
  try {
    bool regexp = n.name == "hostregexp" || n.name == "pathregexp" || n.name == "hostsniregexp";
    bool templated = v2 && (n.name == "hostregexp" || n.name == "path" || n.name == "pathprefix");
    for (const std::string& a : n.args) {
      // The pattern engine walks a pattern and its text by recursion: a long one is not read.
      if ((templated || regexp) && a.size() > kMaxPattern) return std::nullopt;
      // Comes before the regexp branch because a v2 HostRegexp is both, and its argument has to be
      // read as a template.
      if (templated) {
        auto p = TemplatePattern(a, n.name == "hostregexp");
        if (!p) return std::nullopt;
        // PathPrefix is left open at the end; the other two must cover the whole text, which
        // regex_search does not demand by itself.
        std::string anchored = "^" + *p + (n.name == "pathprefix" ? "" : "$");
        n.patterns.emplace_back(anchored, kPatternFlags | std::regex::icase);
      } else if (regexp) {
        auto flags = kPatternFlags;
        // Host names compare without case, paths with it.
        if (n.name != "pathregexp") flags |= std::regex::icase;
        n.patterns.emplace_back(a, flags);
      }
    }
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
  return n;
}

bool ClientIn(std::string_view client, const std::string& range) {
  auto ip = ParseIP(client);
  auto net = ParseRange(strings::Trim(range));
  // A client or range that does not parse counts as no match instead of an error.
  return ip && net && net->Contains(*ip);
}

bool MatcherMatches(const RuleMatcher::Node& n, const RuleRequest& r) {
  // Arguments are alternatives. The predicate gets an index, not the text, so that it can reach
  // the argument or its pattern.
  auto any = [&](auto pred) {
    for (std::size_t i = 0; i < n.args.size(); i++) {
      if (pred(i)) return true;
    }
    return false;
  };
  auto pattern = [&](std::size_t i, std::string_view text) {
    // Searches anywhere in the text, so an expression without anchors of its own also matches in
    // the middle.
    return std::regex_search(text.begin(), text.end(), n.patterns[i]);
  };
  const std::string& m = n.name;
  if (m == "host" || m == "hostheader") {
    // Only the rule's side is normalized here, so the request's host must already have the form
    // NormalHost gives.
    return any([&](std::size_t i) { return NormalHost(n.args[i]) == r.Host; });
  }
  if (m == "hostsni") {
    return any([&](std::size_t i) {
      return strings::Trim(n.args[i]) == "*" || NormalHost(n.args[i]) == r.Host;
    });
  }
  if (m == "hostregexp" || m == "hostsniregexp") {
    return any([&](std::size_t i) { return pattern(i, r.Host); });
  }
  if (m == "path" || m == "pathprefix") {
    // Filled for these two matchers under v2 alone, where an argument without placeholders has
    // become a pattern too.
    if (!n.patterns.empty()) return any([&](std::size_t i) { return pattern(i, r.Path); });
    return any([&](std::size_t i) {
      return m == "path" ? r.Path == n.args[i] : r.Path.starts_with(n.args[i]);
    });
  }
  if (m == "pathregexp") return any([&](std::size_t i) { return pattern(i, r.Path); });
  if (m == "method") {
    return any([&](std::size_t i) {
      std::string want(strings::Trim(n.args[i]));
      std::ranges::transform(want, want.begin(),
                             [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
      // The request's method is compared as it comes, so it must be in upper case.
      return want == r.Method;
    });
  }
  if (m == "clientip") return any([&](std::size_t i) { return ClientIn(r.Client, n.args[i]); });
  return false;  // a header, a query or an ALPN protocol the request does not carry
}

// Evaluates the tree from the top; `&&` and `||` stop at the first operand that settles the
// answer.
bool NodeMatches(const RuleMatcher::Node& n, const RuleRequest& r) {
  switch (n.op) {
    case RuleTerm::Op::kMatch:
      return MatcherMatches(n, r);
    case RuleTerm::Op::kNot:
      return !NodeMatches(n.operands[0], r);
    case RuleTerm::Op::kAnd:
      return std::ranges::all_of(n.operands, [&](const auto& o) { return NodeMatches(o, r); });
    case RuleTerm::Op::kOr:
      return std::ranges::any_of(n.operands, [&](const auto& o) { return NodeMatches(o, r); });
  }
  return false;
}

}  // namespace

// Gives none both for a rule that does not parse and for one with a term that cannot be evaluated,
// so a matcher that is returned has a complete tree.
std::optional<RuleMatcher> RuleMatcher::Compile(std::string_view rule, bool v2) {
  auto parsed = RuleParser(rule).Parse();
  if (!parsed) return std::nullopt;
  auto node = Compiled(*parsed, v2);
  if (!node) return std::nullopt;
  RuleMatcher out;
  // Shared and constant, so copies of the matcher use the same compiled patterns instead of
  // building them again.
  out.root_ = std::make_shared<const Node>(std::move(*node));
  return out;
}

bool RuleMatcher::Matches(const RuleRequest& r) const { return NodeMatches(*root_, r); }

}  // namespace keldra::gateway::files
