#pragma once

#include <string>
#include <string_view>
#include <vector>

// Texts that a reader of outside input must refuse without exhausting its stack: a field of one
// repeated character far beyond anything a field holds, and terms nested or negated tens of
// thousands of times. Each stands between `before` and `after`, so that a check can be fed a
// text that passes its first look ("kd-tcp-" and a million digits).
namespace keldra::testing {

struct HostileText {
  std::string name;  // for the test's trace
  std::string text;
};

inline std::vector<HostileText> HostileTexts(std::string_view before = "",
                                             std::string_view after = "") {
  constexpr std::size_t kMiB = 1 << 20;
  constexpr std::size_t kNested = 30000;
  std::vector<HostileText> out;
  auto add = [&](std::string name, std::string body) {
    out.push_back({std::move(name), std::string(before) + body + std::string(after)});
  };
  for (char c : std::string_view("a0-. !(`\"\\[{<@:/%")) {
    add(std::string("1 MiB of '") + c + "'", std::string(kMiB, c));
  }
  add("long host name", std::string(kNested, 'a') + ".example.com");
  add("long e-mail address", std::string(100000, 'a') + "@example.com");
  add("long dotted version", std::string(kNested, '1') + ".2.3");
  std::string pairs;
  for (std::size_t i = 0; i < kNested; i++) pairs += "a.";
  add("30,000 labels", pairs + "example");
  add("30,000 nested parentheses",
      std::string(kNested, '(') + "Host(`a.example`)" + std::string(kNested, ')'));
  add("30,000 negations", std::string(kNested, '!') + "Host(`a.example`)");
  std::string negated_groups;
  for (std::size_t i = 0; i < kNested; i++) negated_groups += "!(";
  add("30,000 negated groups", negated_groups + "Host(`a.example`)" + std::string(kNested, ')'));
  add("30,000 nested lists", std::string(kNested, '[') + std::string(kNested, ']'));
  add("30,000 nested maps", std::string(kNested, '{') + std::string(kNested, '}'));
  return out;
}

}  // namespace keldra::testing
