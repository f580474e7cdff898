/*
 * Runs one blocking HTTP exchange per call on a libcurl handle made for that call, and answers
 * questions about URLs and addresses. Do validates the request and checks for a stop, then curl
 * calls back with header lines, body bytes, addresses and progress, which are recorded in a
 * Transfer on Do's stack. Outcome turns that record and curl's code into an answer or an error.
 * The stop flag is process-wide, is read by the progress callback, and is not cleared again.
 * NotLinkLocalOrMetadata can judge curl's own connections or, through CheckHostAddresses, a host
 * another program will contact.
 */
#include "lib/httpclient/httpclient.h"
#include "lib/httpclient/host_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "lib/base/strings.h"
#include "lib/httpclient/libcurl.h"

namespace keldra::httpclient {

namespace {

// State of the body callback. The overflow flag is needed because curl itself reports only a
// failed write, which does not tell Outcome the reason.
struct BodySink {
  Response* resp;
  std::size_t max_body;
  bool overflowed = false;
};

// Checks the cap before appending, so the body does not grow past a non-zero limit. With max_body
// 1024, 1000 bytes held and a chunk of 100, the sum 1100 is too large and the whole chunk is
// dropped; a body of exactly 1024 passes.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  if (sink->max_body != 0 && sink->resp->body.size() + n > sink->max_body) {
    // Returning less than was handed over makes curl abort the transfer.
    sink->overflowed = true;
    return 0;
  }
  sink->resp->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line = strings::Trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new answer (after a redirect or 100 Continue).
    resp->headers.clear();
    // Drops the protocol version: "HTTP/1.1 404 Not Found" leaves "404 Not Found". Without a space
    // the text stays empty, and Outcome puts the numeric status there.
    std::size_t sp = line.find(' ');
    resp->status_text =
        sp == std::string_view::npos ? "" : std::string(strings::Trim(line.substr(sp)));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    resp->headers.emplace_back(std::string(strings::Trim(line.substr(0, colon))),
                               std::string(strings::Trim(line.substr(colon + 1))));
  }
  // An ignored line must count as consumed too, since any other number makes curl abort the
  // transfer.
  return size * count;
}

// A function-local static is initialised on first use, even when several threads arrive at once.
std::atomic<bool>& StopLatch() {
  static std::atomic<bool> stopping{false};
  return stopping;
}

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK. The aborted
// function is tested before it is called, because calling an empty std::function throws.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* aborted = static_cast<const std::function<bool()>*>(user);
  return Stopping() || (*aborted && (*aborted)()) ? 1 : 0;
}

// Brings the caller's rule to OnOpenSocket and a refusal back to Outcome. The rule is held by
// pointer, so the request must outlive the transfer.
struct AddressGate {
  const std::function<bool(std::string_view)>* allow;
  std::string refused;  // the last address refused
};

// Opens the socket curl is about to connect, or refuses the address it would connect to.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* gate = static_cast<AddressGate*>(user);
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (address->family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  } else if (address->family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  }
  // inet_ntop gives the rule one canonical spelling, however the URL wrote the address. An address
  // that is neither IPv4 nor IPv6 is refused without asking the rule.
  if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr ||
      !(*gate->allow)(text)) {
    gate->refused = raw == nullptr ? "a non-IP address" : text;
    // curl treats this as a failed connection to this one address and may go on to the next.
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

// Used by Do before a transfer starts and by Outcome after one was cut short, so a caller can test
// for kErrStopping in both cases.
Error StoppedError(const Request& request) {
  return WrapAs(kErrStopping,
                fmt::format("{} {}: {}", request.method, request.url, kErrStopping.Message()),
                Error(kErrStopping));
}

// The deleters carry the function table because curl is called through its pointers; the table
// must outlive the handle.
struct EasyDeleter {
  const LibCurl* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct ListDeleter {
  const LibCurl* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

void StopAll() { StopLatch() = true; }

bool Stopping() { return StopLatch().load(); }

bool NotLinkLocalOrMetadata(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  in6_addr v6{};
  std::uint32_t ipv4 = 0;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ipv4 = ntohl(v4.s_addr);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const unsigned char* b = v6.s6_addr;
    // The mask keeps the top two bits of the second byte: febf gives 0xbf & 0xc0 = 0x80 and is
    // refused, while fec0 gives 0xc0 and goes on.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
    // fd00:ec2::/32, where a cloud instance's metadata, DNS and time services answer
    // (fd00:ec2::254 the metadata).
    static const unsigned char cloud[4] = {0xfd, 0x00, 0x0e, 0xc2};
    if (std::memcmp(b, cloud, 4) == 0) return false;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return true;
    ipv4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
           (std::uint32_t{b[14]} << 8) | b[15];
  } else {
    return false;
  }
  return (ipv4 >> 16) != 0xa9fe;  // 169.254.0.0/16, the metadata address among them
}

// One refused address among several fails the whole check, since the other program may pick that
// one.
Status CheckHostAddresses(std::string_view authority) {
  std::string_view host = strings::Trim(authority);
  // getaddrinfo wants a bare address, so "[fe80::1]:22" becomes "fe80::1". Without brackets a
  // single colon starts a port, while two or more mean an IPv6 address that must stay whole.
  if (host.starts_with('[')) {
    host =
        host.substr(1, host.find(']') == std::string_view::npos ? host.npos : host.find(']') - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos &&
                                          host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return Ok();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return Ok();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, addr, text, sizeof text) == nullptr) continue;
    if (!NotLinkLocalOrMetadata(text)) {
      return Fail(
          WrapAs(kErrAddressRefused,
                 fmt::format("{} resolves to {}: {}", name, text, kErrAddressRefused.Message()),
                 Error(kErrAddressRefused)));
    }
  }
  return Ok();
}

// The view points into headers, so it is valid only while this Response lives and its headers are
// unchanged. A missing field and an empty one look the same.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::ToLower(k) == strings::ToLower(name)) return v;
  }
  return {};
}

// request.url must be set first, since the source is asked about it. A source that returns empty
// text still overwrites an earlier trust_pem.
void ApplyTrust(Request& request, const TrustSource& trust) {
  if (trust) request.trust_pem = trust(request.url);
}

// Must run after CURLOPT_CAINFO is set from ca_file, which it clears: PEM text wins over a file.
// CURL_BLOB_COPY has curl keep its own copy, so pem need not outlive the call.
void SetTrustedRoots(const LibCurl& api, CURL* c, const std::string& pem) {
  if (pem.empty()) return;
  // The blob replaces the bundle file; the directory of the system's store is dropped too, so
  // that exactly these authorities are trusted.
  curl_blob blob{.data = const_cast<char*>(pem.data()), .len = pem.size(), .flags = CURL_BLOB_COPY};
  api.easy_setopt(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  api.easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  api.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
}

Result<URL> ParseURL(std::string_view text) {
  auto api = Curl();
  if (!api) return Fail(api.error());
  struct URLDeleter {
    const LibCurl* api;
    void operator()(CURLU* u) const { api->url_cleanup(u); }
  };
  std::unique_ptr<CURLU, URLDeleter> u((*api)->url(), URLDeleter{*api});
  if (!u) return Failf("curl: out of memory");
  std::string input(text);
  if ((*api)->url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return Failf("not an absolute URL");
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if ((*api)->url_get(u.get(), which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    (*api)->free(value);
    return out;
  };
  URL url{.scheme = strings::ToLower(part(CURLUPART_SCHEME)),
          .user = part(CURLUPART_USER),
          .password = part(CURLUPART_PASSWORD),
          .host = part(CURLUPART_HOST),
          .port = part(CURLUPART_PORT),
          .path = part(CURLUPART_PATH)};
  if (url.scheme.empty() || url.host.empty()) return Failf("not an absolute URL");
  return url;
}

namespace {

// A loopback address written as one. A name is whatever the resolver makes of it, one that
// starts with "127." ("127.lan.example") as much as any other.
bool IsLoopbackLiteral(const std::string& host) {
  // ParseURL keeps the brackets of an IPv6 host but inet_pton rejects them, so "[::1]" is tested
  // as "::1".
  if (host.starts_with('[') && host.ends_with(']')) {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool TrustedTransport(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && IsLoopbackLiteral(parsed->host);
}

namespace {

// A header or method that would split the request line is refused before anything is sent.
Status CheckRequestLine(const Request& request) {
  // A colon in a name would move the border between name and value: "X-A: b" with the value "c"
  // would go out as a field X-A.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || strings::HasLineBreak(name) || strings::HasLineBreak(value) ||
        name.find(':') != std::string::npos) {
      return Failf("invalid header field {:?}", name);
    }
  }
  if (strings::HasLineBreak(request.method) || request.method.empty()) {
    return Failf("invalid method {:?}", request.method);
  }
  return Ok();
}

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

Result<HeaderList> HeaderLines(const LibCurl& api, const Request& request) {
  HeaderList list(nullptr, ListDeleter{&api});
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl copies the line and returns the list's head, which is the old pointer once the list is
    // non-empty. Ownership is therefore released before reset, which would otherwise free the list
    // it is given. On failure list still owns the earlier lines.
    curl_slist* next = api.slist_append(list.get(), line.c_str());
    if (!next) return Failf("curl: out of memory");
    (void)list.release();
    list.reset(next);
  }
  return list;
}

// Where the answer goes while it arrives; each member outlives the transfer.
struct Transfer {
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  AddressGate gate;
};

// The callbacks get pointers into request and t, so both must stay in place until easy_perform
// returns. Following redirects is not switched on, so a 302 is itself the answer.
void SetTransport(const LibCurl& api, CURL* c, const Request& request, Transfer& t,
                  curl_slist* headers) {
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A request given up on must not wait for its name lookup to end: with no name server in
  // reach that takes many seconds, and it would hold a stopping process up.
  api.easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl reads 0 as no time limit.
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t.sink);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t.resp);
  if (!request.unix_socket.empty()) {
    api.easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  }
  if (!request.use_env_proxy) api.easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!request.verify_tls) {
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!request.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  SetTrustedRoots(api, c, request.trust_pem);
  // Asked whatever the caller passed: a stop ends every request.
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &request.aborted);
  // curl makes no progress calls by default; without this line neither a stop nor aborted would be
  // noticed.
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (request.allow_address) {
    api.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    api.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t.gate);
  }
}

// POSTFIELDS alone makes curl send POST, so other methods also need CUSTOMREQUEST: DELETE sets
// both, and so does GET with a body. HEAD uses NOBODY, or curl would wait for a body that never
// comes. A plain GET sets nothing.
void SetMethod(const LibCurl& api, CURL* c, const Request& request) {
  if (request.method == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets a body contain zero bytes. curl does not copy the body, which has to
    // live through the transfer.
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const bool plain_get = request.method == "GET" && request.body.empty();
  if (!plain_get && request.method != "POST" && request.method != "HEAD") {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// What the finished transfer comes to: the answer, or why there is none.
Result<Response> Outcome(const LibCurl& api, CURL* c, const Request& request, CURLcode rc,
                         Transfer& t) {
  // The specific causes come before the general curl error, because a hit cap or a refused address
  // reaches curl only as a failed write or connection.
  if (t.sink.overflowed) {
    return Fail(WrapAs(kErrTooLarge,
                       fmt::format("{} {}: answer larger than {} bytes", request.method,
                                   request.url, request.max_body),
                       Error(std::string(kErrTooLarge.Message()))));
  }
  // A refusal counts only if the transfer failed: when one address is refused and another
  // connects, the answer stands.
  if (rc != CURLE_OK && !t.gate.refused.empty()) {
    return Fail(WrapAs(kErrAddressRefused,
                       fmt::format("{} {}: connecting to {} is not allowed", request.method,
                                   request.url, t.gate.refused),
                       Error(t.errbuf[0] ? t.errbuf : api.easy_strerror(rc))));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && Stopping()) return Fail(StoppedError(request));
  if (rc != CURLE_OK) {
    std::string detail = t.errbuf[0] ? t.errbuf : api.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(WrapAs(kErrTimeout, fmt::format("{} {}: {}", request.method, request.url, detail),
                         Error(detail)));
    }
    return Failf("{} {}: {}", request.method, request.url, detail);
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  if (t.resp.status_text.empty()) t.resp.status_text = std::to_string(status);
  return std::move(t.resp);
}

}  // namespace

// A malformed request is reported even while stopping, and a stop is reported before libcurl is
// asked for.
Result<Response> Do(const Request& request) {
  if (Status valid = CheckRequestLine(request); !valid) return Fail(valid.error());
  if (Stopping()) return Fail(StoppedError(request));
  auto loaded = Curl();
  if (!loaded) return Fail(Wrap(fmt::format("{} {}", request.method, request.url), loaded.error()));
  const LibCurl& api = **loaded;
  std::unique_ptr<CURL, EasyDeleter> curl(api.easy_init(), EasyDeleter{&api});
  if (!curl) return Failf("curl: cannot create a handle");
  auto headers = HeaderLines(api, request);
  if (!headers) return Fail(headers.error());

  Transfer t;
  // resp points into t itself, so t must not move before easy_perform returns; Outcome moves the
  // answer out afterwards.
  t.sink = BodySink{.resp = &t.resp, .max_body = request.max_body};
  t.gate = AddressGate{.allow = &request.allow_address};
  SetTransport(api, curl.get(), request, t, headers->get());
  SetMethod(api, curl.get(), request);
  CURLcode rc = api.easy_perform(curl.get());
  return Outcome(api, curl.get(), request, rc, t);
}

}  // namespace keldra::httpclient
