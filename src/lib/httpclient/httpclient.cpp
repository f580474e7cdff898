#include "lib/httpclient/httpclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "lib/base/strings.h"

namespace keldra::httpclient {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct BodySink {
  Response* resp;
  std::size_t max_body;
  bool overflowed = false;
};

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
    std::size_t sp = line.find(' ');
    resp->status_text =
        sp == std::string_view::npos ? "" : std::string(strings::Trim(line.substr(sp)));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    resp->headers.emplace_back(std::string(strings::Trim(line.substr(0, colon))),
                               std::string(strings::Trim(line.substr(colon + 1))));
  }
  return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* aborted = static_cast<const std::function<bool()>*>(user);
  return (*aborted)() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::ToLower(k) == strings::ToLower(name)) return v;
  }
  return {};
}

Result<URL> ParseURL(std::string_view text) {
  struct URLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return Failf("curl: out of memory");
  std::string input(text);
  if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Failf("not an absolute URL");
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    curl_free(value);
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

Result<Response> Do(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value) ||
        name.find(':') != std::string::npos) {
      return Failf("invalid header field {:?}", name);
    }
  }
  if (HasLineBreak(request.method) || request.method.empty()) {
    return Failf("invalid method {:?}", request.method);
  }
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Failf("curl: cannot create a handle");
  CURL* c = curl.get();

  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return Failf("curl: out of memory");
    (void)list.release();
    list.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  BodySink sink{.resp = &resp, .max_body = request.max_body};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  if (!request.unix_socket.empty()) {
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  }
  if (!request.use_env_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!request.verify_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.aborted) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.aborted);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const bool plain_get = request.method == "GET" && request.body.empty();
  if (!plain_get && request.method != "POST" && request.method != "HEAD") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (sink.overflowed) {
    return Failf("{} {}: answer larger than {} bytes", request.method, request.url,
                 request.max_body);
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(WrapAs(kErrTimeout, fmt::format("{} {}: {}", request.method, request.url, detail),
                         Error(detail)));
    }
    return Failf("{} {}: {}", request.method, request.url, detail);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  if (resp.status_text.empty()) resp.status_text = std::to_string(status);
  return resp;
}

}  // namespace keldra::httpclient
