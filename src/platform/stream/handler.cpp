#include "platform/stream/handler.h"

#include <atomic>
#include <string>
#include <utility>

#include "api/httputil/query.h"

namespace keldra::platform::stream {

namespace {

// One message as one event: "event: metrics", one data line holding the whole JSON text, and the
// blank line that ends the event. Only the two framing parts are this stream's own; the message
// itself stays the broker's shared copy.
http::EventStream::Chunk Frame(Message message) {
  static const auto kHead = std::make_shared<const std::string>("event: metrics\ndata: ");
  static const auto kTail = std::make_shared<const std::string>("\n\n");
  return {kHead, std::move(message), kTail};
}

}  // namespace

Handler::Handler(Broker& broker, HostKnown host_known, HandlerOptions options)
    : broker_(broker),
      host_known_(std::move(host_known)),
      keepalive_(std::make_shared<KeepAliveTicker>(options.keepalive_interval)) {}

void Handler::HandleStream(http::Request& req, http::Response& resp) {
  resp.status = 200;
  resp.headers.Set("Content-Type", "text/event-stream");
  resp.headers.Set("Cache-Control", "no-cache");
  resp.headers.Set("Connection", "keep-alive");
  resp.headers.Set("X-Accel-Buffering", "no");
  auto events = resp.StartStream();
  if (NamesUnknownHost(req)) return KeepAliveOnly(events);
  Follow(events);
}

bool Handler::NamesUnknownHost(const http::Request& req) {
  std::optional<std::string> raw = req.Query("host_id");
  if (!raw || raw->empty()) return false;
  // Anything but a usable id is ignored: the stream carries every host's messages anyway, and
  // the page that asked picks its own by collecting_host_id.
  std::optional<std::uint32_t> id = api::httputil::ParseUint32(*raw);
  if (!id || *id == 0) return false;
  return !host_known_(*id);
}

void Handler::Follow(const std::shared_ptr<http::EventStream>& events) {
  using std::chrono::steady_clock;
  std::shared_ptr<Queue> queue = broker_.Subscribe();
  // Written by the connection as it pulls, read by the ticker: no lock on the way of a message.
  auto last_event = std::make_shared<std::atomic<steady_clock::rep>>(
      steady_clock::time_point::min().time_since_epoch().count());
  // The connection pulls one message whenever it has written the last, so a client that reads
  // slowly leaves messages in its queue, where the broker drops what does not fit.
  events->SetSource([queue, last_event]() -> http::EventStream::Chunk {
    Message m = queue->Pop();
    if (!m) return {};
    last_event->store(steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return Frame(std::move(m));
  });
  events->OnClose([&broker = broker_, queue] { broker.Unsubscribe(queue); });
  // Collection intervals as long as a proxy's idle time-out would otherwise cut the stream
  // between two events.
  TickWhileOpen(events, [last_event] {
    return steady_clock::time_point(
        steady_clock::duration(last_event->load(std::memory_order_relaxed)));
  });
  std::weak_ptr<http::EventStream> weak_events = events;
  std::weak_ptr<Queue> weak_queue = queue;
  queue->SetNotify([weak_events, weak_queue] {
    auto events = weak_events.lock();
    auto queue = weak_queue.lock();
    if (!events || !queue) return;
    // The broker closed (or this subscription was let go of): the stream ends here.
    if (queue->Closed()) return events->Close();
    events->Wake();
  });
}

void Handler::KeepAliveOnly(const std::shared_ptr<http::EventStream>& events) {
  TickWhileOpen(events, {});
  std::weak_ptr<http::EventStream> weak_events = events;
  Signal& done = broker_.Done();
  Signal::WatchID watch = done.Watch([weak_events] {
    if (auto events = weak_events.lock()) events->Close();
  });
  events->OnClose([&done, watch] { done.Unwatch(watch); });
}

void Handler::TickWhileOpen(const std::shared_ptr<http::EventStream>& events,
                            KeepAliveTicker::LastEvent last_event) {
  KeepAliveTicker::ID tick = keepalive_->Add(events, std::move(last_event));
  events->OnClose([tick, ticker = std::weak_ptr<KeepAliveTicker>(keepalive_)] {
    if (auto t = ticker.lock()) t->Remove(tick);
  });
}

}  // namespace keldra::platform::stream
