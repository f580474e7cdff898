#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/base/result.h"

// The registry through which modules meet: one service per type, provided by its owner, found by
// those built after it, withdrawn before its owner goes; and the contributions many modules bring
// to one user.
namespace keldra::module {

// The services the modules hand one another, one per type. A module provides what it owns while
// it is built and finds what the modules before it provided, so the list's order is the order of
// use; the composition root provides the server's own services first. A service is found until
// its provider goes (`Built` takes a module's back before the module is destroyed).
class Services {
 public:
  // Who provides: the root (0) or a module being built (`Begin`).
  using Provider = std::size_t;
  static constexpr Provider kRoot = 0;

  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Makes `service` the one found for `T`. A provider may renew its own (a router mounted again);
  // a second provider of the same type is a fault in the list (`Conflict`): the first one stays,
  // since the modules built in between already hold it.
  template <class T>
  void Provide(T& service) {
    std::lock_guard lock(mu_);
    for (Item& item : items_) {
      if (item.key != &kKey<T>) continue;
      if (item.provider == current_) {
        item.service = Pointer(service);
      } else if (!conflict_) {
        conflict_ = Clash{.type = &typeid(T), .first = item.provider, .second = current_};
      }
      return;
    }
    items_.push_back(
        {.key = &kKey<T>, .service = Pointer(service), .type = &typeid(T), .provider = current_});
  }

  // The service provided for `T`, or null when none has been (yet), or its provider has gone.
  template <class T>
  T* Find() const {
    std::lock_guard lock(mu_);
    for (const Item& item : items_) {
      if (item.key == &kKey<T>) return static_cast<T*>(item.service);
    }
    return nullptr;
  }

  // Provides `value`, kept as long as the services: for a record the provider has no home for.
  template <class T>
  void Keep(T value) {
    auto owned = std::make_shared<std::remove_const_t<T>>(std::move(value));
    {
      std::lock_guard lock(mu_);
      kept_.push_back(owned);
    }
    Provide<T>(*owned);
  }

  // Takes back what was provided for `T`: it is found no more (its provider is going).
  template <class T>
  void Withdraw() {
    std::lock_guard lock(mu_);
    std::erase_if(items_, [](const Item& item) { return item.key == &kKey<T>; });
  }

  // What is provided from now on comes from a new provider, until `End`: a module being built.
  Provider Begin();
  // Names the provider that `Begin` started (the module built) and hands back to the root.
  void End(Provider provider, std::string name);
  // Takes back everything `provider` provided and contributed: it is going.
  void WithdrawFrom(Provider provider);
  // The first type that two providers provided, naming both; Ok when there is none.
  Status Conflict() const;

  // Adds `value` to the `T`s that modules contribute: for what several modules each bring to one
  // user (the members each subsystem adds to the metric batch, the replicated commands), where
  // one service per type will not do. Kept until its contributor goes, as what it provides is.
  template <class T>
  void Contribute(T value) {
    auto owned = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    contributed_.push_back({.key = &kKey<T>, .value = std::move(owned), .provider = current_});
  }

  // Every `T` contributed so far, in the order contributed.
  template <class T>
  std::vector<T> Contributions() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const Contributed& c : contributed_) {
      if (c.key == &kKey<T>) out.push_back(*static_cast<const T*>(c.value.get()));
    }
    return out;
  }

  // For the rare use of a module built later (a call that only runs once the server is up): the
  // service as it is at the time of the call, null while none is provided.
  template <class T>
  std::function<T*()> Later() const {
    return [this] { return Find<T>(); };
  }

 private:
  template <class T>
  static constexpr char kKey = 0;
  template <class T>
  static void* Pointer(T& service) {
    return const_cast<std::remove_const_t<T>*>(&service);
  }
  struct Item {
    const void* key;
    void* service;
    const std::type_info* type;
    Provider provider;
  };
  struct Contributed {
    const void* key;
    std::shared_ptr<const void> value;
    Provider provider;
  };
  struct Clash {
    const std::type_info* type;
    Provider first;
    Provider second;
  };
  std::string NameOf(Provider provider) const;

  mutable std::mutex mu_;
  std::vector<Item> items_;
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<Contributed> contributed_;
  Provider current_ = kRoot;
  Provider last_ = kRoot;
  // The providers' names by number, the root's first.
  std::vector<std::string> names_{"the composition root"};
  std::optional<Clash> conflict_;
};

}  // namespace keldra::module
