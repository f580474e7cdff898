/*
 * Follows the proxy's JSON access log and keeps bounded statistics about its clients in memory.
 * Ensure starts a reader thread that polls through Run and ReadOnce; Consume splits new bytes into
 * lines, and IngestLine books each one in the event ring, the totals, the client's entry and the
 * time buckets. Snapshot and Candidates read that state and score clients through Suspicion. mu_
 * guards the state together with path, offset and file identity, but is not held while the file is
 * read, so the reader checks the path again before storing its position.
 */
#include "gateway/tracker/tracker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "lib/base/ipaddr.h"
#include "lib/base/timefmt.h"

namespace keldra::gateway::tracker {
namespace {

// Up to 4 KiB of the file that end at `pos` (the last line or more); empty when they cannot be
// read.
std::string TailOf(std::FILE* f, std::int64_t pos) {
  if (pos <= 0) return {};
  const std::int64_t n = std::min<std::int64_t>(pos, 4096);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (::fseeko(f, pos - n, SEEK_SET) != 0 ||
      std::fread(out.data(), 1, out.size(), f) != out.size()) {
    return {};
  }
  return out;
}

std::string TailBefore(const std::string& path, std::int64_t pos) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string tail = TailOf(f, pos);
  std::fclose(f);
  return tail;
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Parts of paths that count as scanning whatever the answer was. Entries must be in lower case,
// because they are searched for in a lowered path.
constexpr std::string_view kAlwaysScanner[] = {
    "/.env",           "/.git",       "/.aws",           "/.ssh",         "/.htpasswd",
    "/.ds_store",      "/wp-login",   "/wp-admin",       "/wp-content",   "/wp-includes",
    "/xmlrpc.php",     "/phpmyadmin", "/pma/",           "/phpunit",      "/cgi-bin/",
    "/etc/passwd",     "/boaform",    "/hnap1",          "/manager/html", "/_ignition",
    "/vendor/phpunit", "/shell?",     "/eval-stdin.php", "/think/app",    "/setup.cgi"};
// Parts of paths that count only when the request had no route or was not answered with a status
// from 1 to 399.
constexpr std::string_view kErrorScanner[] = {
    "/actuator",  "/owa/",      "/autodiscover", "/solr/",         "/druid/", "/config.json",
    "/telescope", "/geoserver", "/webui/",       "/server-status", "/debug/"};

// Changes ASCII letters only, so the bytes of multi-byte characters pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing key and a value of another type both give an empty text, so an odd record does not
// throw.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Gives 0 for a missing or non-numeric value; a floating-point number loses its fraction.
std::int64_t Int(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return it->get<std::int64_t>();
}

std::int64_t Seconds(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Replaces every byte that does not belong to a well-formed UTF-8 sequence with U+FFFD: the log
// carries what clients sent, and a cut text may end inside a character, yet every text handed out
// must encode as JSON.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length; 0 marks a stray continuation byte or a byte that cannot
    // start a sequence.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // The length is checked against the end first, so the loop never reads past the text.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      // Keeps the payload bits of the lead byte: for two bytes the mask is 0xFF >> 3 = 0x1F, for
      // three 0x0F, for four 0x07.
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // The smallest code point that needs each length. Anything below is an overlong form: C0 80
      // would decode to 0, which is under 0x80, and is refused.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a good character right after a broken lead byte is kept.
      ++i;
    }
  }
  return out;
}

// A line longer than this is no access-log record; it is skipped without being held in memory.
constexpr std::size_t kMaxLine = 1 << 20;

}  // namespace

// Counts bytes, not characters, and adds the ellipsis on top of `n`. The cut may split a
// character, which is why IngestLine runs ValidUTF8 on the result and not before.
std::string Cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += kEllipsis;
  return out;
}

std::string HostOnly(std::string_view addr) {
  std::string_view out = addr;
  auto colon = addr.rfind(':');
  if (colon != std::string_view::npos && colon > 0 &&
      addr.substr(colon).find(']') == std::string_view::npos) {
    out = addr.substr(0, colon);
  }
  while (!out.empty() && (out.front() == '[' || out.front() == ']')) out.remove_prefix(1);
  while (!out.empty() && (out.back() == '[' || out.back() == ']')) out.remove_suffix(1);
  return std::string(out);
}

// Gives the key that a client is counted under. An IPv4 address stands for itself, but IPv6 is
// grouped by its first 64 bits, since one host can use many addresses within them:
// "2001:db8:1:2:3::4" becomes "2001:db8:1:2::/64". Text that is no address is its own key.
std::string ClientKey(std::string_view ip) {
  auto bytes = ParseIPBytes(ip);
  if (!bytes) return std::string(ip);
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4Mapped(*bytes)) {
    // A mapped address holds the IPv4 address in its last four bytes.
    inet_ntop(AF_INET, bytes->data() + 12, buf, sizeof buf);
    return buf;
  }
  IPBytes net = *bytes;
  std::fill(net.begin() + 8, net.end(), 0);
  inet_ntop(AF_INET6, net.data(), buf, sizeof buf);
  return std::string(buf) + "/64";
}

// Reads the route id out of a router name: "kd-a1b2c3d4e5f6-http@file" gives "a1b2c3d4e5f6". Any
// name without the prefix gives an empty id and no block, which IngestLine counts as unrouted.
RouteOf RouterRouteID(std::string_view name) {
  name = name.substr(0, name.find('@'));
  // Must come before the "kd-" test, which this name would pass too and so be taken for a route.
  if (name.starts_with("kd-blocklist")) return {"", true};
  if (!name.starts_with("kd-")) return {};
  name.remove_prefix(3);
  if (name.ends_with("-http")) name.remove_suffix(5);
  return {std::string(name), false};
}

bool IsScannerHit(std::string_view path, int status, bool unrouted) {
  std::string p = Lower(path);
  for (auto s : kAlwaysScanner) {
    if (p.find(s) != std::string::npos) return true;
  }
  // A status of 0, as from a record without one, is outside this range and goes on to the second
  // list.
  if (!unrouted && status >= 1 && status <= 399) return false;
  for (auto s : kErrorScanner) {
    if (p.find(s) != std::string::npos) return true;
  }
  return false;
}

// Empty texts and false flags are left out, so a reader must take a missing key as empty or false.
nlohmann::ordered_json ToJson(const ConnEvent& e) {
  nlohmann::ordered_json j;
  j["ts"] = e.ts;
  j["ip"] = e.ip;
  j["host"] = e.host;
  j["method"] = e.method;
  j["path"] = e.path;
  j["status"] = e.status;
  if (!e.route_id.empty()) j["route_id"] = e.route_id;
  if (e.blocked) j["blocked"] = true;
  j["dur_ms"] = e.dur_ms;
  if (!e.ua.empty()) j["ua"] = e.ua;
  if (e.tls) j["tls"] = true;
  return j;
}

nlohmann::ordered_json ToJson(const ConnectionsView& v) {
  // Texts cut inside a multi-byte character are not valid UTF-8: replace rather than throw.
  auto points = [](const std::vector<RatePoint>& ps) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& p : ps) {
      arr.push_back({{"ts", p.ts},
                     {"total", p.total},
                     {"e4xx", p.e4xx},
                     {"e5xx", p.e5xx},
                     {"blocked", p.blocked}});
    }
    return arr;
  };
  nlohmann::ordered_json j;
  j["available"] = v.available;
  if (!v.reason.empty()) j["reason"] = v.reason;
  if (v.since_ts != 0) j["since_ts"] = v.since_ts;
  j["total"] = v.total;
  j["no_route"] = v.no_route;
  j["blocked_total"] = v.blocked_total;
  j["unique_ips"] = v.unique_ips;
  // The lists are null and not empty here, so that "no data" can be told from "no clients".
  if (!v.available) {
    for (const char* k : {"minutes", "hours", "top", "recent"}) j[k] = nullptr;
    return j;
  }
  j["minutes"] = points(v.minutes);
  j["hours"] = points(v.hours);
  auto top = nlohmann::ordered_json::array();
  for (const auto& c : v.top) {
    nlohmann::ordered_json t;
    t["ip"] = c.ip;
    t["count"] = c.count;
    t["s2xx"] = c.s2xx;
    t["s4xx"] = c.s4xx;
    t["s5xx"] = c.s5xx;
    t["no_route"] = c.no_route;
    t["scanner_hits"] = c.scanner_hits;
    t["blocked"] = c.blocked;
    t["first_seen"] = c.first_seen;
    t["last_seen"] = c.last_seen;
    if (!c.last_path.empty()) t["last_path"] = c.last_path;
    if (!c.last_host.empty()) t["last_host"] = c.last_host;
    if (!c.last_ua.empty()) t["last_ua"] = c.last_ua;
    t["hosts"] = c.hosts;
    t["suspicion"] = c.suspicion;
    if (!c.suspicion_reasons.empty()) t["suspicion_reasons"] = c.suspicion_reasons;
    if (c.is_blocked) t["is_blocked"] = true;
    if (c.is_exempt) t["is_exempt"] = true;
    top.push_back(std::move(t));
  }
  j["top"] = std::move(top);
  auto recent = nlohmann::ordered_json::array();
  for (const auto& e : v.recent) recent.push_back(ToJson(e));
  j["recent"] = std::move(recent);
  return j;
}

ConnTracker::ConnTracker(log::Logger logger, const Clock& clock, Options options)
    : logger_(std::move(logger)), clock_(clock), options_(options) {}

// The reader thread uses this object's members, so it is joined before any of them is destroyed.
ConnTracker::~ConnTracker() { Stop(); }

// Makes sure one reader follows `path`. A call for the path already being read changes nothing, an
// empty path is ignored, and another path replaces the reader.
void ConnTracker::Ensure(const std::string& path, bool own_file) {
  if (path.empty()) return;
  std::optional<std::jthread> old;
  {
    std::lock_guard lock(mu_);
    if (reader_ && path_ == path) return;
    old = std::move(reader_);
    // A moved-from optional still holds a value, so without the reset reader_ would go on looking
    // like a running reader.
    reader_.reset();
  }
  // The old reader is joined outside the lock: it takes the lock on its way out.
  old.reset();
  std::lock_guard lock(mu_);
  // The lock was released for the join, so another caller may have started a reader for this path
  // meanwhile.
  if (reader_ && path_ == path) return;
  path_ = path;
  own_file_ = own_file;
  offset_ = 0;
  last_fi_.reset();
  started_at_ = Seconds(clock_.Now());
  // A fresh start skips what the file already holds (a large log is never read from its start).
  struct stat st {};
  // If the file is not there yet, the offset stays 0 and no identity is known, so a file that
  // appears later is read from its first byte.
  if (::stat(path.c_str(), &st) == 0) {
    offset_ = st.st_size;
    last_fi_ =
        FileID{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               TailBefore(path, st.st_size)};
  }
  // The thread gets its own copy of the path, and it starts only after the position is set; its
  // first read waits for the lock held here.
  reader_.emplace([this, path](std::stop_token stop) { Run(stop, path); });
}

// Ends the reader but keeps the statistics, so Snapshot still answers afterwards. The cleared path
// makes a poll under way drop its position.
void ConnTracker::Stop() {
  std::optional<std::jthread> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(reader_);
    reader_.reset();
    path_.clear();
  }
  // Destroying the jthread requests the stop and joins; this happens outside the lock, which the
  // reader may be waiting for.
  old.reset();
}

bool ConnTracker::Running() const {
  std::lock_guard lock(mu_);
  return reader_.has_value();
}

void ConnTracker::Run(std::stop_token stop, std::string path) {
  std::mutex wait_mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lk(wait_mu);
      // The predicate is always false, so the wait lasts the whole poll interval unless a stop is
      // requested, which ends it at once. It therefore returns false in both cases, and the check
      // below tells them apart.
      if (cv.wait_for(lk, stop, options_.poll, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    if (!ReadOnce(path)) return;
  }
}

// One poll of the file; false when the tracker has moved to another path.
bool ConnTracker::ReadOnce(const std::string& path) {
  std::int64_t pos;
  std::optional<FileID> known;
  bool own;
  {
    // Takes the position under the lock and then works on copies, so slow file access does not
    // hold up Snapshot or Candidates.
    std::lock_guard lock(mu_);
    if (path_ != path) return false;
    pos = offset_;
    known = last_fi_;
    own = own_file_;
  }
  struct stat st {};
  // A missing file does not end the reader: during a rotation the path may be gone for a moment.
  if (::stat(path.c_str(), &st) != 0) return true;
  FileID id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  // A file that changed without growing was truncated and rewritten to the same length.
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The conditions go from cheap to dear: the tail is read from disk only when the size is the
  // same and the time has changed. A changed time with an equal tail is no rewrite.
  const bool rewritten = known && st.st_size == pos && pos > 0 && mtime != known->mtime &&
                         TailBefore(path, pos) != known->tail;
  // Another device or inode means a new file, and a size below the offset means a shortened one:
  // with offset 5000 and size 1200, reading starts at 0 again.
  if (!known || known->dev != id.dev || known->ino != id.ino || st.st_size < pos || rewritten) {
    pos = 0;
  }
  if (st.st_size != pos) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return true;
    // The last consumed byte ends a line; when it does not any more, the file was truncated and
    // written again past the old position between two polls.
    if (pos > 0 && ::fseeko(f, pos - 1, SEEK_SET) == 0 && std::fgetc(f) != '\n') pos = 0;
    // The check above moved the stream, so it has to be placed again even when the position is
    // unchanged.
    if (::fseeko(f, pos, SEEK_SET) != 0) {
      std::fclose(f);
      return true;
    }
    // Only up to the size just taken: bytes appended meanwhile are read with the next identity,
    // so a file that grew while it was read is never taken for a rewritten one.
    pos = Consume(f, pos, st.st_size);
    // The tail must end at the consumed position and not at the file's end, because the next poll
    // compares the bytes before that same offset.
    id.tail = TailOf(f, pos);
    std::fclose(f);
    std::lock_guard lock(mu_);
    // Ensure or Stop may have changed the path during the read; storing now would overwrite the
    // position of the new file.
    if (path_ != path) return false;
    offset_ = pos;
    last_fi_ = id;
  }
  // Only a file declared as the tracker's own is ever shortened; any other log is just read.
  if (own && pos >= kTruncateAt) Trim(path, pos);
  return true;
}

// Ingests the complete lines between `pos` and `end` and returns the position after the last of
// them. An unfinished line is left for the next poll: from 100, the bytes "abc\nde" give 104.
std::int64_t ConnTracker::Consume(std::FILE* f, std::int64_t pos, std::int64_t end) {
  std::vector<char> buf(64 * 1024);
  // Kept across chunks, since a line may begin in one buffer and end in a later one.
  std::string line;
  std::int64_t line_bytes = 0;  // the line's length in the file, also when it is not kept
  bool overlong = false;
  std::int64_t left = end - pos;
  std::size_t n;
  while (left > 0 && (n = std::fread(buf.data(), 1,
                                     static_cast<std::size_t>(std::min<std::int64_t>(
                                         left, static_cast<std::int64_t>(buf.size()))),
                                     f)) > 0) {
    left -= static_cast<std::int64_t>(n);
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      auto part = chunk.substr(0, nl);
      line_bytes += static_cast<std::int64_t>(part.size());
      if (!overlong) line.append(part);
      // From here on only line_bytes grows, so the position still passes the whole line while its
      // text is dropped.
      if (line.size() > kMaxLine) {
        overlong = true;
        line.clear();
        // clear() alone keeps the capacity, so the memory of the long line would stay in use.
        line.shrink_to_fit();
      }
      if (nl == std::string_view::npos) break;
      pos += line_bytes + 1;
      if (!overlong) IngestLine(line);
      line.clear();
      line_bytes = 0;
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  return pos;
}

// Shortens a log whose first `pos` bytes are read. It first tries to cut these off the front in
// place, and empties the file only where that does not work.
void ConnTracker::Trim(const std::string& path, std::int64_t pos) {
  if (options_.before_trim) options_.before_trim();
  // O_NOFOLLOW makes the open fail when the path itself is a symbolic link, so the file a link
  // points to is not cut.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  std::int64_t cut = 0;
  if (::fstat(fd, &st) == 0) {
    const std::int64_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    // A range can be collapsed in whole blocks only. With blocks of 4096 bytes and pos 10000, 8192
    // bytes go and 1808 that are already read stay in front of the new offset.
    cut = pos / block * block;
    if (cut >= st.st_size) cut -= block;  // the range may not reach the end of the file
  }
  // The proxy appends while this runs: cutting exactly the bytes already read off the start
  // keeps every line written since, where emptying the file would drop them.
  if (cut > 0 && ::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, cut) == 0) {
    // The cut changes size and modification time, so the identity is taken afresh. With the old
    // offset, the next poll would take the shorter file for a new one and count the remaining
    // lines again.
    struct stat after {};
    ::fstat(fd, &after);
    ::close(fd);
    const std::int64_t left = pos - cut;
    FileID id{static_cast<std::uint64_t>(after.st_dev), static_cast<std::uint64_t>(after.st_ino),
              static_cast<std::int64_t>(after.st_mtim.tv_sec) * 1000000000 + after.st_mtim.tv_nsec,
              TailBefore(path, left)};
    {
      std::lock_guard lock(mu_);
      // The offset and the identity change together under the lock, and only if the tracker still
      // follows this file.
      if (path_ == path) {
        offset_ = left;
        last_fi_ = std::move(id);
      }
    }
    logger_.Info("gateway: cut the read part of the access log at size cap",
                 {{"path", path}, {"bytes", std::to_string(cut)}});
    return;
  }
  // A file system that cannot cut the start of a file: the lines that came since the last read
  // are read before the file is emptied, which leaves only the moment between the two.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    if (::fstat(fd, &st) == 0 && ::fseeko(f, pos, SEEK_SET) == 0) {
      (void)Consume(f, pos, st.st_size);
    }
    std::fclose(f);
  }
  const bool emptied = ::ftruncate(fd, 0) == 0;
  ::close(fd);
  if (!emptied) return;
  {
    std::lock_guard lock(mu_);
    // Reading goes on from the start of the emptied file.
    if (path_ == path) offset_ = 0;
  }
  logger_.Info("gateway: truncated access log at size cap",
               {{"path", path}, {"bytes", std::to_string(pos)}});
}

// Turns one log line into an event and books it. All parsing is done before the lock is taken, and
// a line that is not a JSON object or names no client is dropped without a count.
void ConnTracker::IngestLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line.empty() || line.front() != '{') return;
  // With exceptions turned off, a broken line gives a discarded value instead of throwing in the
  // reader thread.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  std::string entry = Text(j, "entryPointName");
  if (entry == "ping" || entry == "traefik") return;
  std::string ip = Text(j, "ClientHost");
  // ClientAddr carries a port, which has to go, or every connection would look like a new client.
  if (ip.empty()) ip = HostOnly(Text(j, "ClientAddr"));
  if (ip.empty()) return;
  ip = ValidUTF8(Cut(ClientKey(ip), 64));

  std::int64_t ts = 0;
  if (auto start = Text(j, "StartUTC"); !start.empty()) {
    if (auto t = ParseRFC3339(start)) ts = Seconds(*t);
  }
  // A missing or unreadable start time falls back to the time of reading.
  if (ts == 0) ts = Seconds(clock_.Now());
  RouteOf route = RouterRouteID(Text(j, "RouterName"));
  // A request stopped by the block list has no route id either, but it is counted as blocked and
  // not as unrouted.
  bool unrouted = route.route_id.empty() && !route.blocked;

  ConnEvent e;
  e.ts = ts;
  e.ip = ip;
  e.host = ValidUTF8(Cut(Lower(Text(j, "RequestHost")), 80));
  // The full path is kept for the scanner check, since a telling part may lie beyond the 96 bytes
  // stored in the event.
  std::string raw_path = Text(j, "RequestPath");
  e.path = ValidUTF8(Cut(raw_path, 96));
  e.ua = ValidUTF8(Cut(Text(j, "request_User-Agent"), 72));
  e.method = ValidUTF8(Cut(Text(j, "RequestMethod"), 16));
  e.status = static_cast<int>(Int(j, "DownstreamStatus"));
  // Whole milliseconds, the rest cut off: 2500000 becomes 2.
  e.dur_ms = static_cast<std::int32_t>(Int(j, "Duration") / 1000000);
  e.tls = Text(j, "RequestScheme") == "https" || entry == "websecure";
  e.route_id = route.route_id;
  e.blocked = route.blocked;
  bool scanner = IsScannerHit(raw_path, e.status, unrouted);

  std::lock_guard lock(mu_);
  // ring_n_ counts all events ever stored, so the remainder gives the slot and a full ring
  // overwrites its oldest event.
  ring_[static_cast<std::size_t>(ring_n_ % kRingSize)] = e;
  ++ring_n_;
  ++total_;
  if (unrouted) ++no_route_;
  if (e.blocked) ++blocked_;

  auto it = ips_.find(ip);
  if (it == ips_.end()) {
    // Room is made before the insert, so the map does not grow past kMaxClients.
    if (ips_.size() > kMaxClients - 1) EvictLocked();
    it = ips_.emplace(ip, IPStat{}).first;
    it->second.FirstSeen = ts;
  }
  IPStat& s = it->second;
  ++s.Count;
  // A status below 200, such as the 0 of a record without one, goes into Count only.
  if (e.status >= 500) {
    ++s.S5xx;
  } else if (e.status >= 400) {
    ++s.S4xx;
  } else if (e.status >= 300) {
    ++s.S3xx;
  } else if (e.status >= 200) {
    ++s.S2xx;
  }
  if (unrouted) ++s.NoRoute;
  if (e.blocked) ++s.Blocked;
  if (scanner) {
    ++s.ScannerHits;
    s.LastScanPath = ValidUTF8(Cut(raw_path, 48));
  }
  s.LastSeen = ts;
  s.LastPath = e.path;
  s.LastHost = e.host;
  if (!e.ua.empty()) s.LastUA = e.ua;
  bool new_host = !e.host.empty() && NoteHost(s, e.host);
  const std::int64_t wkey = ts / kWindowSeconds;
  // Three slots are reused in turn. Adding 3 before the second remainder keeps the index valid for
  // times before 1970: key -1 gives slot 2.
  auto& w = s.win[static_cast<std::size_t>(((wkey % 3) + 3) % 3)];
  // Another key means the slot still holds an earlier window, so it is emptied before counting.
  if (w.Key != wkey) w = IPStat::Window{.Key = wkey};
  ++w.Count;
  if (e.status >= 400) ++w.Errors;
  if (unrouted) ++w.NoRoute;
  if (scanner) ++w.ScannerHits;
  if (new_host) ++w.NewHosts;

  auto bump = [&](Bucket& b, std::int64_t key) {
    if (b.Key != key) b = Bucket{key};
    ++b.Total;
    if (e.status >= 500) {
      ++b.E5xx;
    } else if (e.status >= 400) {
      ++b.E4xx;
    }
    if (e.blocked) ++b.Blocked;
  };
  std::int64_t m = ts / 60, h = ts / 3600;
  // At ts 7260 the minute is 121 and lands in slot 1 of 120, while the hour is 2. The key stored
  // in the bucket tells this lap from the one before.
  bump(minutes_[static_cast<std::size_t>(((m % 120) + 120) % 120)], m);
  bump(hours_[static_cast<std::size_t>(((h % 48) + 48) % 48)], h);
}

// Remembers the first four host names and tells whether `host` was not among them. Beyond four,
// names are not stored, so each request for such a host raises nhost again; it serves as a sign of
// many names, not as an exact count.
bool ConnTracker::NoteHost(IPStat& s, const std::string& host) {
  int known = std::min<int>(s.nhost, 4);
  for (int i = 0; i < known; ++i) {
    if (s.hosts[static_cast<std::size_t>(i)] == host) return false;
  }
  if (s.nhost < 4) s.hosts[s.nhost] = host;
  // Stops at 255, as the counter is one byte wide and would wrap to 0.
  if (s.nhost < 255) ++s.nhost;
  return true;
}

// Drops the lower-ranked half of the clients, so the work is not repeated for every new client.
// The caller must hold mu_.
void ConnTracker::EvictLocked() {
  std::vector<std::pair<std::uint64_t, const std::string*>> ranks;
  ranks.reserve(ips_.size());
  for (const auto& [ip, s] : ips_) {
    // The last visit fills the high bits and the capped count the low 16, so the count only breaks
    // ties: a client seen at 101 with one request outranks one seen at 100 with 60000.
    std::uint64_t rank =
        (static_cast<std::uint64_t>(s.LastSeen) << 16) | std::min<std::uint32_t>(s.Count, 65535);
    ranks.emplace_back(rank, &ip);
  }
  std::size_t drop = ranks.size() / 2;
  // Only the split into a lower and an upper half matters, so a full sort is not needed.
  std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(drop), ranks.end());
  // The keys are copied because erasing an entry destroys the string that the rank points to.
  std::vector<std::string> victims;
  victims.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) victims.push_back(*ranks[i].second);
  for (const auto& v : victims) ips_.erase(v);
}

// Adds up to four findings into a score. `reasons` may be null, which lets a caller score without
// building the texts.
void ConnTracker::Suspicion(const IPStat& s, int& score, std::vector<std::string>* reasons) {
  score = 0;
  if (s.ScannerHits >= 1) {
    // One or two hits give 40 points, three or more give 50.
    score += s.ScannerHits < 3 ? 40 : 50;
    if (reasons) {
      reasons->push_back(fmt::format("{} scanner path(s), e.g. {}", s.ScannerHits, s.LastScanPath));
    }
  }
  std::uint64_t errors = static_cast<std::uint64_t>(s.S4xx) + s.S5xx;
  // Needs at least ten requests, so that a few early errors do not count. The share is compared in
  // whole numbers: 6 errors of 10 requests give 60 >= 60 and pass.
  if (s.Count >= 10 && errors * 10 >= static_cast<std::uint64_t>(s.Count) * 6) {
    score += 30;
    if (reasons) {
      reasons->push_back(fmt::format("{}% errors of {} requests", errors * 100 / s.Count, s.Count));
    }
  }
  if (s.NoRoute >= 5) {
    score += 20;
    if (reasons) reasons->push_back(fmt::format("{} requests for unrouted hosts", s.NoRoute));
  }
  if (s.nhost > 3) {
    score += 10;
    if (reasons) reasons->push_back("sprays many Host names");
  }
  // All findings together would make 50 + 30 + 20 + 10 = 110.
  score = std::min(score, 100);
}

// Copies everything under one lock, so the totals, the clients and the events in a view belong to
// the same moment.
ConnectionsView ConnTracker::Snapshot(int top, int recent) const {
  ConnectionsView v;
  std::lock_guard lock(mu_);
  // Stays 0 until the first Ensure.
  if (started_at_ == 0) {
    v.reason = "connection tracking has not started yet";
    return v;
  }
  v.available = true;
  v.since_ts = started_at_;
  v.total = total_;
  v.no_route = no_route_;
  v.blocked_total = blocked_;
  v.unique_ips = static_cast<int>(ips_.size());
  std::int64_t now = Seconds(clock_.Now());
  auto points = [](const auto& buckets, std::int64_t current, int count) {
    std::vector<RatePoint> out;
    auto size = static_cast<std::int64_t>(buckets.size());
    // Walks `count` keys up to the current one, oldest first, so the result has a point for quiet
    // periods as well.
    for (std::int64_t k = current - count + 1; k <= current; ++k) {
      const auto& b = buckets[static_cast<std::size_t>(((k % size) + size) % size)];
      RatePoint p{k};
      // A slot with another key holds data of an earlier lap, so the point keeps its zeros.
      if (b.Key == k) p = RatePoint{k, b.Total, b.E4xx, b.E5xx, b.Blocked};
      out.push_back(p);
    }
    return out;
  };
  v.minutes = points(minutes_, now / 60, 60);
  v.hours = points(hours_, now / 3600, 48);

  for (const auto& [ip, s] : ips_) {
    ConnIP c;
    c.ip = ip;
    c.count = s.Count;
    c.s2xx = s.S2xx;
    c.s4xx = s.S4xx;
    c.s5xx = s.S5xx;
    c.no_route = s.NoRoute;
    c.scanner_hits = s.ScannerHits;
    c.blocked = s.Blocked;
    c.first_seen = s.FirstSeen;
    c.last_seen = s.LastSeen;
    c.last_path = s.LastPath;
    c.last_host = s.LastHost;
    c.last_ua = s.LastUA;
    c.hosts = s.nhost;
    Suspicion(s, c.suspicion, &c.suspicion_reasons);
    v.top.push_back(std::move(c));
  }
  // All clients are scored and sorted before the list is cut, so a suspicious client with few
  // requests is not lost behind busy ones.
  std::sort(v.top.begin(), v.top.end(), [](const ConnIP& a, const ConnIP& b) {
    if (a.suspicion != b.suspicion) return a.suspicion > b.suspicion;
    return a.count > b.count;
  });
  std::size_t top_n = top <= 0 ? 50 : static_cast<std::size_t>(top);
  if (v.top.size() > top_n) v.top.resize(top_n);

  std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(ring_n_, kRingSize));
  std::size_t recent_n = recent <= 0 ? 100 : static_cast<std::size_t>(recent);
  n = std::min(n, recent_n);
  for (std::size_t i = 0; i < n; ++i) {
    // ring_n_ - 1 is the newest event, and the index walks back from there. `n` never exceeds
    // ring_n_, so it does not go below zero.
    auto idx = static_cast<std::size_t>((ring_n_ - 1 - static_cast<std::int64_t>(i)) % kRingSize);
    v.recent.push_back(ring_[idx]);
  }
  return v;
}

// Lists the clients whose score since `since` reaches `min_score`, highest first. Each client has
// three windows only, so older requests cannot count however far back `since` lies.
std::vector<AutoBlockCandidate> ConnTracker::Candidates(int min_score, std::int64_t since) const {
  std::vector<AutoBlockCandidate> out;
  std::lock_guard lock(mu_);
  // Windows count as a whole: the one containing `since` also brings in its requests from shortly
  // before.
  const std::int64_t first = since / kWindowSeconds;
  for (const auto& [ip, all] : ips_) {
    if (all.LastSeen < since) continue;
    // The same scoring over the windows that reach back to `since` only.
    IPStat s;
    std::uint32_t hosts = 0;
    for (const IPStat::Window& w : all.win) {
      if (w.Key < first) continue;
      s.Count += w.Count;
      // The windows keep 4xx and 5xx in one number; Suspicion adds the two anyway, so it may go
      // into either.
      s.S4xx += w.Errors;
      s.NoRoute += w.NoRoute;
      s.ScannerHits += w.ScannerHits;
      hosts += w.NewHosts;
    }
    // Summed in 32 bits first, because a sum over 255 would wrap in the one-byte field and could
    // look harmless.
    s.nhost = static_cast<std::uint8_t>(std::min<std::uint32_t>(hosts, 255));
    // The windows hold no path, so the example in the reason comes from the client's whole record.
    s.LastScanPath = all.LastScanPath;
    int score = 0;
    Suspicion(s, score, nullptr);
    if (score < min_score) continue;
    AutoBlockCandidate c{ip, score, {}, all.LastSeen};
    // Scored a second time to build the texts, which are needed only for clients that passed the
    // threshold.
    Suspicion(s, score, &c.Reasons);
    out.push_back(std::move(c));
  }
  // Equal scores are ordered by address, so the result does not depend on the order of the map.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.IP < b.IP;
  });
  return out;
}

}  // namespace keldra::gateway::tracker
