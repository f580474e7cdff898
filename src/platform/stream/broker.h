#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "platform/stream/signal.h"

namespace keldra::platform::stream {

// One published message: the complete JSON text of one object. Every subscriber holds the same
// bytes, read-only; nothing is copied per subscriber.
using Message = std::shared_ptr<const std::string>;

// One subscription: a bounded FIFO of messages. A reader needs no thread of its own: it is told
// through its notify function when there is something to pop, and pops on whatever thread it
// likes.
class Queue {
 public:
  // Messages a reader may fall behind by; later ones are lost for it until it catches up.
  static constexpr std::size_t kCapacity = 64;

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The oldest waiting message, or null when none waits.
  Message Pop();
  // Messages waiting now.
  std::size_t Size() const;
  // True once the broker has let the queue go: no message will arrive any more. Messages that
  // were waiting then can still be popped.
  bool Closed() const;

  // fn runs when a message lands in an empty queue and when the queue closes; at once when
  // something already waits or the queue is already closed. A reader that pops until Pop returns
  // null is therefore told about the next message. fn runs on the publisher's thread while the
  // broker is locked for reading: keep it short, never block in it, and never call Subscribe,
  // Unsubscribe or CloseAll from it.
  void SetNotify(std::function<void()> fn);

 private:
  friend class Broker;

  // False when the queue is full (the message is lost for this reader) or closed.
  bool Offer(const Message& message);
  void Close();
  void Notify(const std::shared_ptr<const std::function<void()>>& fn);

  mutable std::mutex mu_;
  std::deque<Message> messages_;
  bool closed_ = false;
  // Shared so that a publisher can call it outside the queue's lock without copying it.
  std::shared_ptr<const std::function<void()>> notify_;
};

// The live-stream fan-out: every published message is offered to every open subscription,
// without waiting for any of them. One per process; safe for concurrent use.
class Broker {
 public:
  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A new subscription; after CloseAll it comes back closed and is not registered.
  std::shared_ptr<Queue> Subscribe();
  // Lets go of a subscription and closes it. One that is not registered (never was, or already
  // let go of here or by CloseAll) is ignored, so no queue is closed twice.
  void Unsubscribe(const std::shared_ptr<Queue>& queue);
  // Offers the message to every subscription; a full one misses it, silently.
  void Publish(std::string message);
  // The same for a message that is already shared: no byte is copied.
  void Publish(Message message);
  // Closes every subscription and fires Done; later calls do nothing.
  void CloseAll();
  // Fired by CloseAll.
  Signal& Done() { return done_; }
  // Subscriptions open now; tells tests and diagnostics that streams let go of theirs.
  std::size_t Subscribers();

 private:
  std::shared_mutex mu_;
  std::unordered_set<std::shared_ptr<Queue>> clients_;
  bool closed_ = false;
  Signal done_;
};

}  // namespace keldra::platform::stream
