#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

// Private to this package.
namespace keldra::gateway::files {

// Path prefixes as a tree of characters: walking a path through it meets every prefix the path
// starts with, in one pass over the path.
class PrefixTree {
 public:
  PrefixTree() : at_(1) {}
  void Add(std::string_view prefix, std::size_t member) {
    std::size_t node = 0;
    for (unsigned char c : prefix) {
      auto [it, fresh] = edges_.try_emplace(Edge(node, c), at_.size());
      if (fresh) at_.emplace_back();
      node = it->second;
    }
    at_[node].push_back(member);
  }
  template <typename Fn>
  void Walk(std::string_view path, Fn&& fn) const {
    std::size_t node = 0;
    for (unsigned char c : path) {
      auto it = edges_.find(Edge(node, c));
      if (it == edges_.end()) return;
      node = it->second;
      for (std::size_t m : at_[node]) fn(m);
    }
  }

 private:
  static std::uint64_t Edge(std::size_t node, unsigned char c) {
    return (static_cast<std::uint64_t>(node) << 8) | c;
  }
  std::unordered_map<std::uint64_t, std::size_t> edges_;
  std::vector<std::vector<std::size_t>> at_;
};

}  // namespace keldra::gateway::files
