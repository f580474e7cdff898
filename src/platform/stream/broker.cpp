#include "platform/stream/broker.h"

#include <utility>

namespace keldra::platform::stream {

Message Queue::Pop() {
  std::lock_guard lock(mu_);
  if (messages_.empty()) return nullptr;
  Message m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

std::size_t Queue::Size() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

bool Queue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Queue::SetNotify(std::function<void()> fn) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(fn));
  bool pending;
  {
    std::lock_guard lock(mu_);
    notify_ = shared;
    pending = closed_ || !messages_.empty();
  }
  if (pending) Notify(shared);
}

bool Queue::Offer(const Message& message) {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    if (closed_ || messages_.size() >= kCapacity) return false;
    messages_.push_back(message);
    // A reader with messages waiting has been told already and pops until the queue is empty.
    if (messages_.size() == 1) fn = notify_;
  }
  Notify(fn);
  return true;
}

void Queue::Close() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    fn = notify_;
  }
  Notify(fn);
}

void Queue::Notify(const std::shared_ptr<const std::function<void()>>& fn) {
  if (fn && *fn) (*fn)();
}

std::shared_ptr<Queue> Broker::Subscribe() {
  auto queue = std::make_shared<Queue>();
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      clients_.insert(queue);
      return queue;
    }
  }
  queue->Close();
  return queue;
}

void Broker::Unsubscribe(const std::shared_ptr<Queue>& queue) {
  {
    std::unique_lock lock(mu_);
    if (clients_.erase(queue) == 0) return;
  }
  // Closed outside the lock: the reader's notify may take its own locks.
  queue->Close();
}

void Broker::Publish(std::string message) {
  Publish(std::make_shared<const std::string>(std::move(message)));
}

void Broker::Publish(Message message) {
  if (!message) return;
  std::shared_lock lock(mu_);
  for (const auto& queue : clients_) queue->Offer(message);
}

std::size_t Broker::Subscribers() {
  std::shared_lock lock(mu_);
  return clients_.size();
}

void Broker::CloseAll() {
  std::unordered_set<std::shared_ptr<Queue>> clients;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    clients.swap(clients_);
  }
  // Everything below runs readers' callbacks, which must not run under the broker's lock; the
  // queues are no longer registered, so no publisher reaches them meanwhile.
  done_.Fire();
  for (const auto& queue : clients) queue->Close();
}

}  // namespace keldra::platform::stream
