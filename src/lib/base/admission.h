#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldra {

// The connections a server has taken but not yet trusted: those still to send their first
// byte, or still in their TLS handshake. Both are capped per client address and
// in all, yet a newcomer is never refused: a client that opens many sockets and stays silent
// would otherwise lock every other client out. When a cap is full the oldest entry goes instead,
// first the oldest of the newcomer's own address, then the oldest of all. A real client moves
// on within a round trip, so the one that has waited longest is the least likely to be one.
//
// Not thread-safe: its owner locks. Value is what the owner needs to close an evicted entry.
template <typename Value>
class Admission {
 public:
  using Ticket = std::uint64_t;

  // per_address 0 leaves an address without a cap of its own; total is at least 1.
  Admission(std::size_t per_address, std::size_t total)
      : per_address_(per_address), total_(total < 1 ? 1 : total) {}

  // Takes in value from address. The entries it displaces are forgotten and their values
  // appended to evicted, for the owner to close.
  Ticket Admit(std::string_view address, Value value, std::vector<Value>& evicted) {
    if (per_address_ > 0) {
      auto mine = by_address_.find(address);
      if (mine != by_address_.end() && mine->second.size() >= per_address_) {
        Forget(*mine->second.begin(), &evicted);
      }
    }
    if (by_age_.size() >= total_) Forget(by_age_.begin()->first, &evicted);
    const Ticket ticket = next_++;
    auto slot = by_address_.find(address);
    if (slot == by_address_.end()) slot = by_address_.emplace(std::string(address), Ages{}).first;
    slot->second.insert(ticket);
    by_age_.emplace(ticket, Entry{slot->first, std::move(value)});
    return ticket;
  }

  // Forgets an entry that has moved on or gone; one already evicted is ignored.
  void Release(Ticket ticket) { Forget(ticket, nullptr); }

  std::size_t Size() const { return by_age_.size(); }

 private:
  // Tickets only grow, so the smallest is the oldest.
  using Ages = std::set<Ticket>;
  struct Entry {
    std::string_view address;  // the key in by_address_, which outlives the entry
    Value value;
  };

  void Forget(Ticket ticket, std::vector<Value>* evicted) {
    auto it = by_age_.find(ticket);
    if (it == by_age_.end()) return;
    auto slot = by_address_.find(it->second.address);
    slot->second.erase(ticket);
    if (slot->second.empty()) by_address_.erase(slot);
    if (evicted) evicted->push_back(std::move(it->second.value));
    by_age_.erase(it);
  }

  std::size_t per_address_;
  std::size_t total_;
  Ticket next_ = 1;
  std::map<Ticket, Entry> by_age_;
  std::map<std::string, Ages, std::less<>> by_address_;
};

}  // namespace keldra
