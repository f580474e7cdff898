/*
 * Holds the parts of a request and a response that need no socket: header lookup, target and query
 * decoding, status texts, and the stream behind long answers. An EventStream joins a producer,
 * which calls Send or sets a source, to a connection, which attaches a wake-up and then calls Take
 * and Pull. One mutex guards their shared state, and foreign code (wake-ups, sources, close
 * callbacks) runs with it released. Close, Abort or an overflowing Send asks for the end; Finish
 * makes it final and runs the callbacks.
 */
#include "lib/http/request.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace keldra::http {

// Folds ASCII letters alone, so the result does not depend on the locale; other bytes must match
// exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first entry wins when a name repeats; Values gives them all. The view points into the stored
// entry, so it must not outlive a change to the headers. A missing header and an empty one look
// alike here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

// The name must be a non-empty HTTP token. The value may hold a tab and bytes from 0x80 up but no
// other control characters: a CR or LF would end the header line and let the rest pass as another
// header.
bool IsSafeHeaderField(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kTokenSymbols.find(c) == std::string_view::npos) return false;
  }
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A malformed or cut-off escape is kept as it stands, so decoding cannot fail: "%4" and "%zz" come
// out unchanged. A decoded byte is not looked at again, so with plus_as_space "a%2Bb+c" becomes
// "a+b c".
std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Repeated names gather their values in order, and empty pairs are skipped: "a=1&&b&a=2" gives a
// the values "1" and "2", and b one empty value. Pairs are split before decoding, so an escaped
// '&' or '=' stays part of the data.
QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues out;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    out[std::move(key)].push_back(std::move(value));
  }
  return out;
}

// Parsed on the first lookup and kept. A later direct change to raw_query is not seen; SetTarget
// drops the cache.
const QueryValues& Request::Queries() const {
  if (!query_cache_) query_cache_ = ParseQuery(raw_query);
  return *query_cache_;
}

void Request::SetTarget(std::string_view request_target) {
  std::string_view origin = request_target;
  if (!origin.empty() && origin.front() != '/' && origin != "*") {
    // Absolute form: the authority ends where the path or the query begins.
    std::size_t scheme = origin.find("://");
    std::size_t end = scheme == std::string_view::npos ? std::string_view::npos
                                                       : origin.find_first_of("/?", scheme + 3);
    origin = end == std::string_view::npos ? std::string_view() : origin.substr(end);
  }
  target =
      origin.empty() || origin.front() == '?' ? "/" + std::string(origin) : std::string(origin);
  std::string_view t = target;
  std::size_t q = t.find('?');
  // Cut at '?' before decoding, so an escaped "%3F" stays in the path. An escaped slash turns into
  // a plain one here; target still has the raw spelling.
  path = PercentDecode(t.substr(0, q), false);
  raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  query_cache_.reset();
}

// Gives the first value of a repeated name. A name present without a value yields an empty string,
// not nullopt, so QueryOr does not use its fallback for it.
std::optional<std::string> Request::Query(std::string_view name) const {
  const QueryValues& q = Queries();
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string Request::QueryOr(std::string_view name, std::string_view fallback) const {
  auto v = Query(name);
  return v ? *v : std::string(fallback);
}

std::string_view Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

// Guarded by mu throughout. The end comes in steps: close_requested refuses new chunks but leaves
// queued ones to be taken, aborted implies close_requested and drops them, and finished is final.
// Until Finish, pending_bytes equals the size of what is in queue, so the two must change
// together.
struct EventStream::State {
  std::mutex mu;
  std::deque<Chunk> queue;
  std::size_t pending_bytes = 0;
  std::size_t max_pending_bytes;
  bool close_requested = false;
  bool aborted = false;
  bool finished = false;
  bool document = false;
  std::optional<int> gzip_level;
  // Both shared, so that each wake-up and each pull runs them outside the lock without copying
  // the closure: they run once per message and stream.
  std::shared_ptr<const std::function<void()>> wake;
  std::shared_ptr<const std::function<Chunk()>> source;
  std::vector<std::function<void()>> on_close;
  // Wake-ups running outside the lock now. Each holds a copy of wake, and with it the connection
  // writing the stream; Finish waits for them, so that no other thread still holds the
  // connection once it has been closed and its server may go.
  int waking = 0;
  std::condition_variable woken;
};

// Expects the lock held and returns with it held, but releases it around the call, so callers must
// read the state afresh afterwards. The wake-up must not call Finish on this stream directly:
// Finish would wait for the very count this call holds.
void EventStream::CallWake(std::unique_lock<std::mutex>& lock) {
  State& s = *state_;
  std::shared_ptr<const std::function<void()>> wake = s.wake;
  if (!wake) return;
  ++s.waking;
  lock.unlock();
  (*wake)();
  // Let go of the copy before Finish may return: it may be the last hold on the connection.
  wake.reset();
  lock.lock();
  if (--s.waking == 0) s.woken.notify_all();
}

std::size_t ChunkSize(const EventStream::Chunk& chunk) {
  std::size_t n = 0;
  for (const auto& part : chunk) n += part ? part->size() : 0;
  return n;
}

EventStream::EventStream(std::size_t max_pending_bytes) : state_(std::make_unique<State>()) {
  state_->max_pending_bytes = max_pending_bytes;
}

// Defined where State is complete, as the unique_ptr needs the full type to delete it. Destruction
// runs no on_close callbacks; that takes Finish.
EventStream::~EventStream() = default;

bool EventStream::Send(std::string chunk) {
  return Send(Chunk{std::make_shared<const std::string>(std::move(chunk))});
}

bool EventStream::Send(Chunk chunk) {
  const std::size_t size = ChunkSize(chunk);
  std::unique_lock lock(state_->mu);
  if (state_->finished || state_->close_requested) return false;
  // A chunk that lands exactly on the limit is still accepted. With a limit of 100 and 80 pending,
  // 20 more fit and 30 end the stream. One chunk above the limit ends even an idle stream.
  if (state_->pending_bytes + size > state_->max_pending_bytes) {
    // Dropping events silently would hand the client a corrupt view; ending the stream lets
    // it reconnect and start afresh.
    state_->close_requested = true;
    state_->queue.clear();
    state_->pending_bytes = 0;
  } else {
    state_->pending_bytes += size;
    state_->queue.push_back(std::move(chunk));
  }
  CallWake(lock);
  // Read again because the lock was released during the wake-up: another thread may have ended the
  // stream meanwhile, even if this chunk was queued.
  return !state_->close_requested && !state_->finished;
}

// What is already queued stays for the next Take, so a normal end loses nothing. Abort is the one
// that discards it.
void EventStream::Close() {
  std::unique_lock lock(state_->mu);
  if (state_->finished || state_->close_requested) return;
  state_->close_requested = true;
  CallWake(lock);
}

bool EventStream::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->finished || state_->close_requested;
}

// A callback registered after Finish runs at once on the caller's thread, so late registrations
// are not lost. It runs outside the lock, so it may use the stream.
void EventStream::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->finished) {
      state_->on_close.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void EventStream::SetSource(std::function<Chunk()> source) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->source = std::make_shared<const std::function<Chunk()>>(std::move(source));
  }
  // Outside the block above because Wake locks the same mutex, which is not recursive.
  Wake();
}

void EventStream::Wake() {
  std::unique_lock lock(state_->mu);
  CallWake(lock);
}

void EventStream::Attach(std::function<void()> wake) {
  bool pending;
  {
    std::lock_guard lock(state_->mu);
    // An ended stream wakes nobody: kept, the wake-up (which holds the connection that the
    // connection's own stream holds) would never be let go of.
    if (state_->finished) return;
    state_->wake = wake ? std::make_shared<const std::function<void()>>(wake) : nullptr;
    // Work that came in before a wake-up was attached had nobody to tell, so the new one is called
    // straight away.
    pending = !state_->queue.empty() || state_->close_requested || state_->source;
  }
  if (pending && wake) wake();
}

// Empties the queue and gives Send its full allowance back, even though the caller may not have
// written the chunks yet. The flag is read under the same lock: if it is true, no chunk can follow
// this batch.
std::vector<EventStream::Chunk> EventStream::Take(bool& close_requested) {
  std::lock_guard lock(state_->mu);
  std::vector<Chunk> out(std::make_move_iterator(state_->queue.begin()),
                         std::make_move_iterator(state_->queue.end()));
  state_->queue.clear();
  state_->pending_bytes = 0;
  close_requested = state_->close_requested;
  return out;
}

void EventStream::MarkDocument() {
  std::lock_guard lock(state_->mu);
  state_->document = true;
}

bool EventStream::Document() const {
  std::lock_guard lock(state_->mu);
  return state_->document;
}

void EventStream::UseGzip(int level) {
  std::lock_guard lock(state_->mu);
  state_->gzip_level = level;
}

std::optional<int> EventStream::GzipLevel() const {
  std::lock_guard lock(state_->mu);
  return state_->gzip_level;
}

void EventStream::Abort() {
  std::unique_lock lock(state_->mu);
  // Tests aborted rather than close_requested, so a stream that is closing normally can still be
  // cut short.
  if (state_->finished || state_->aborted) return;
  state_->close_requested = true;
  state_->aborted = true;
  state_->queue.clear();
  state_->pending_bytes = 0;
  CallWake(lock);
}

bool EventStream::Aborted() const {
  std::lock_guard lock(state_->mu);
  return state_->aborted;
}

// An empty chunk comes back when there is no source or the stream is ending. The local copy keeps
// the source alive if Finish lets go of it during the call.
EventStream::Chunk EventStream::Pull() {
  std::shared_ptr<const std::function<Chunk()>> source;
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished || state_->close_requested || !state_->source) return {};
    source = state_->source;
  }
  // Called without the lock: the source takes its own, and may Send or Close meanwhile.
  return (*source)();
}

// Just the first call does the work. Clearing wake before the wait means no new wake-up can start,
// so the count can only fall. The source and the callbacks are moved out and handled after the
// lock is released, because either may call back into this stream.
void EventStream::Finish() {
  std::vector<std::function<void()>> callbacks;
  std::shared_ptr<const std::function<Chunk()>> source;
  {
    std::unique_lock lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
    state_->wake.reset();
    state_->queue.clear();
    // The source usually holds the producer's subscription; let go of it with the stream.
    source.swap(state_->source);
    callbacks.swap(state_->on_close);
    // A wake-up only posts to the connection's strand, so this wait is short; after it, no
    // producer's thread holds the connection.
    state_->woken.wait(lock, [&] { return state_->waking == 0; });
  }
  source.reset();
  for (auto& fn : callbacks) fn();
}

// The stream is shared between the response and the caller, so a producer may keep it after the
// response is gone. A second call replaces the response's stream.
std::shared_ptr<EventStream> Response::StartStream(std::size_t max_pending_bytes) {
  stream = std::make_shared<EventStream>(max_pending_bytes);
  return stream;
}

void Response::SetText(int code, std::string text, std::string_view content_type) {
  status = code;
  headers.Set("Content-Type", content_type);
  body = std::move(text);
}

void Response::SetJSON(int code, std::string json) {
  SetText(code, std::move(json), "application/json; charset=utf-8");
}

void Response::Redirect(int code, std::string_view location) {
  status = code;
  headers.Set("Location", location);
}

// Unlisted codes give an empty view, which callers must be ready for.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

}  // namespace keldra::http
