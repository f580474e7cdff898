/*
 * Carries the module list through its life: declaring, building, running tasks and taking services
 * back. `Built::Add` puts each build between `Begin` and `End`, so that what is provided meanwhile
 * bears that module's number, and the destructor withdraws by the same number.
 */
#include "module/entry.h"

#include <typeinfo>

#include "lib/base/type_name.h"

namespace keldra::module {

void Tasks::Start(const Context& ctx) {
  // `started_` counts the tasks already started, so a later call goes on with those added since.
  for (; started_ < tasks_.size(); ++started_) {
    if (tasks_[started_].start) tasks_[started_].start(ctx);
  }
}

void Tasks::Stop() {
  // A later task may use what an earlier one feeds it: the later one ends first.
  while (started_ > 0) {
    // Counted down before the call, so a second `Stop`, such as the destructor's, finds nothing
    // left to stop.
    --started_;
    if (tasks_[started_].stop) tasks_[started_].stop();
  }
}

Services::Provider Services::Begin() {
  std::lock_guard lock(mu_);
  // The root is 0, so the first module gets 1 and `names_` grows to two entries.
  current_ = ++last_;
  names_.resize(last_ + 1);
  return current_;
}

void Services::End(Provider provider, std::string name) {
  std::lock_guard lock(mu_);
  if (provider < names_.size()) names_[provider] = std::move(name);
  current_ = kRoot;
}

void Services::WithdrawFrom(Provider provider) {
  std::lock_guard lock(mu_);
  std::erase_if(items_, [provider](const Item& item) { return item.provider == provider; });
  std::erase_if(contributed_, [provider](const Contributed& c) { return c.provider == provider; });
}

// Takes no lock: `Conflict` calls it while holding `mu_`, which cannot be locked twice.
std::string Services::NameOf(Provider provider) const {
  if (provider < names_.size() && !names_[provider].empty()) return names_[provider];
  return "the module being built";
}

Status Services::Conflict() const {
  std::lock_guard lock(mu_);
  if (!conflict_) return Ok();
  return Fail(Error::Format("module list: {} is provided twice, first by {}, then by {}",
                            TypeName(*conflict_->type), NameOf(conflict_->first),
                            NameOf(conflict_->second)));
}

Built::~Built() {
  while (!modules_.empty()) {
    services_.WithdrawFrom(providers_.back());
    modules_.pop_back();
    providers_.pop_back();
  }
}

Status Built::Add(const std::function<std::unique_ptr<Module>()>& build) {
  const Services::Provider provider = services_.Begin();
  std::unique_ptr<Module> module = build();
  services_.End(provider, module ? TypeName(typeid(*module)) : "a module built empty");
  modules_.push_back(std::move(module));
  providers_.push_back(provider);
  // A recorded conflict is not cleared, so later calls fail too. The module stays owned either
  // way.
  return services_.Conflict();
}

void DeclareAll(std::span<const Entry> entries, Services& services) {
  const Declare to(services);
  for (const Entry& entry : entries) {
    if (entry.declare != nullptr) entry.declare(to);
  }
}

}  // namespace keldra::module
