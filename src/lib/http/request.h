#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldra::http {

// Header fields in arrival order. Names compare without regard to case, as HTTP requires.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the field, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field, in order (Set-Cookie, Vary, repeated X-Forwarded-For).
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces all values of the field with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Whether a response field may go on the wire as it is: a name of token characters and a value
// without control characters other than tab. A line break in a value would end the field and
// start another one of whoever chose the value (a stored id, a peer's answer).
bool IsSafeHeaderField(std::string_view name, std::string_view value);

// Decodes %XX escapes; with plus_as_space also '+' (query strings). Malformed escapes stay as
// they are, so a stray '%' never rejects a request.
std::string PercentDecode(std::string_view s, bool plus_as_space);

using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;
QueryValues ParseQuery(std::string_view raw_query);

// One request as handlers and middleware see it. The server fills the wire parts; the router
// adds the route template and parameters; middleware adds values to the context map.
struct Request {
  using Clock = std::chrono::steady_clock;

  std::string method;
  // The request target as sent ("/a/b?x=1"), always in origin form: of an absolute-form target
  // ("http://host/a/b?x=1", which proxies send) only the path and query are kept, so that
  // nothing built from it (a redirect's Location) names a host the client chose.
  std::string target;
  // The target's path, percent-decoded; routes match on it.
  std::string path;
  // The target's query string without '?', still encoded.
  std::string raw_query;
  Headers headers;
  std::string body;
  // The direct peer of the connection.
  std::string remote_ip;
  unsigned short remote_port = 0;
  // The client as trusted proxies report it; the router resolves it, the peer otherwise.
  std::string client_ip;
  // Whether the peer is one of the trusted proxies, so that its forwarding headers count.
  bool from_trusted_proxy = false;
  bool tls = false;
  // Route parameters by name (":id" gives "id"; a "*rest" segment keeps its leading '/').
  std::map<std::string, std::string, std::less<>> params;
  // The matched route as registered ("/api/v1/hosts/:id"); empty when no route matched.
  std::string route;
  // Values middleware hands on to later layers (caller identity, request id, ...).
  std::map<std::string, std::any, std::less<>> values;

  // A point in time the handler's thread may move while the connection's thread reads it.
  class Deadline {
   public:
    Deadline() = default;
    Deadline(Clock::time_point t) : at_(t.time_since_epoch().count()) {}  // NOLINT: a value
    Deadline(const Deadline& o) : at_(o.at_.load()) {}
    Deadline& operator=(const Deadline& o) {
      at_ = o.at_.load();
      return *this;
    }
    operator Clock::time_point() const { return Get(); }  // NOLINT: a value
    Clock::time_point Get() const { return Clock::time_point(Clock::duration(at_.load())); }

   private:
    std::atomic<Clock::rep> at_{0};
  };

  // When the answer must have been written; the server sets it from its write time-out when the
  // request has been read. A handler still running shortly before it is answered 503 by the
  // server (its own answer, later, is dropped), so that no client waits for an answer that never
  // comes.
  Deadline write_deadline{};

  // Moves this request's write deadline to now plus d, for the few routes that legitimately
  // take longer than the server's write time-out.
  void ExtendWriteDeadline(std::chrono::nanoseconds d) { write_deadline = Clock::now() + d; }

  // Sets target, path and raw_query from the request target on the request line.
  void SetTarget(std::string_view request_target);

  // The first value of a query parameter, if present (even empty).
  std::optional<std::string> Query(std::string_view name) const;
  // The query parameter or an empty string.
  std::string QueryOr(std::string_view name, std::string_view fallback = {}) const;
  const QueryValues& Queries() const;
  std::string_view Param(std::string_view name) const;

  void Set(std::string_view key, std::any value) {
    values.insert_or_assign(std::string(key), std::move(value));
  }
  // The value stored under key when it has type T, else null.
  template <typename T>
  const T* Get(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

 private:
  mutable std::optional<QueryValues> query_cache_;
};

// A server-sent event stream or any other answer written chunk by chunk. Producers call Send
// from any thread; the server writes and flushes each chunk in order on the connection. The
// stream ends when the producer closes it, the client goes away or the server shuts down; then
// Send returns false and the OnClose callbacks run once.
class EventStream {
 public:
  // One chunk, written and flushed as a unit, made of read-only parts that may be shared with
  // other streams: a message fanned out to many clients is held once, not once per client.
  using Chunk = std::vector<std::shared_ptr<const std::string>>;

  explicit EventStream(std::size_t max_pending_bytes = 4 << 20);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // Queues one chunk. False when the stream has ended, or when the client has fallen so far
  // behind that max_pending_bytes would be exceeded (the stream is then ended: a client that
  // stops reading must not grow memory without bound).
  bool Send(std::string chunk);
  bool Send(Chunk chunk);
  // Ends the stream after what is already queued has been written.
  void Close();
  bool Closed() const;
  // Runs fn once the stream has ended (at once when it already has). It may run on an I/O
  // thread: keep it short (an unsubscribe, not a database write).
  void OnClose(std::function<void()> fn);

  // For a producer that keeps its own bounded backlog and drops what a slow client cannot take:
  // whenever everything sent has been written, the server asks source for the next chunk, one at
  // a time, until it returns an empty one; the producer calls Wake when it has more. source runs
  // on an I/O thread, never after the stream has ended or once Close was called.
  void SetSource(std::function<Chunk()> source);
  void Wake();

  // For a producer whose chunks are pieces of one document (a long JSON answer) rather than a
  // feed of events. Such a stream may be gzip'd as a whole: the gzip layer picks the level with
  // UseGzip before the server takes the answer, and the producer compresses what it sends at
  // GzipLevel. It must also never end in a way that looks complete when it is not, so a server
  // shutting down aborts it instead of closing it.
  void MarkDocument();
  bool Document() const;
  void UseGzip(int level);
  // The level chosen by UseGzip; none when the answer goes out plain.
  std::optional<int> GzipLevel() const;
  // Ends the stream at once without its closing chunk, dropping what is queued: the client sees
  // an answer cut short, never a truncated one that looks whole.
  void Abort();
  bool Aborted() const;

  // Server side.
  // Installs the function that wakes the writer whenever something is queued or Close is called.
  void Attach(std::function<void()> wake);
  // Takes what is queued; close_requested tells whether Close was called.
  std::vector<Chunk> Take(bool& close_requested);
  // The source's next chunk; empty when there is none, or the stream is closing or has ended.
  Chunk Pull();
  // Marks the stream ended and runs the OnClose callbacks.
  void Finish();

 private:
  struct State;
  // Runs the wake-up, if any, without the lock, which lock holds on entry and on return.
  void CallWake(std::unique_lock<std::mutex>& lock);
  std::unique_ptr<State> state_;
};

// The bytes of a chunk, all parts together.
std::size_t ChunkSize(const EventStream::Chunk& chunk);

// The answer a handler builds. The server adds Content-Length (or chunked framing for streams)
// and Connection; everything else is the handler's.
struct Response {
  int status = 200;
  // The status line's reason phrase; the standard one for the code when empty. Some services
  // put meaning into it (a refused permission names what was missing), and stand-ins of them
  // must too. Never carries line breaks.
  std::string reason;
  Headers headers;
  std::string body;
  // Set by StartStream: the body is written chunk by chunk instead of from body.
  std::shared_ptr<EventStream> stream;

  bool Streaming() const { return stream != nullptr; }
  // Switches the answer to streaming mode (body is ignored) and returns the stream to feed.
  std::shared_ptr<EventStream> StartStream(std::size_t max_pending_bytes = 4 << 20);

  void SetText(int code, std::string text,
               std::string_view content_type = "text/plain; charset=utf-8");
  void SetJSON(int code, std::string json);
  void Redirect(int code, std::string_view location);
};

// The standard reason phrase ("Not Found"), or empty for an unknown code.
std::string_view StatusText(int code);

using Handler = std::function<void(Request&, Response&)>;
using Next = std::function<void()>;
// A layer around the rest of the chain: it may act before calling next, after it returns, or
// answer itself and never call it.
using Middleware = std::function<void(Request&, Response&, const Next& next)>;

}  // namespace keldra::http
