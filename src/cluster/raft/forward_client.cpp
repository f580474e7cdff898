#include "cluster/raft/forward_client.h"

#include <memory>

#include "lib/base/ipaddr.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"
#include "lib/httpclient/libcurl.h"

namespace keldra::cluster::raft {

namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Keeps the Retry-After of the final reply (a header of an interim reply is replaced by it).
std::size_t CollectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  auto* reply = static_cast<HTTPReply*>(out);
  if (line.starts_with("HTTP/")) reply->retry_after.clear();
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() && strings::ToLower(line.substr(0, kName.size())) == kName) {
    reply->retry_after = std::string(strings::Trim(line.substr(kName.size())));
  }
  return size * n;
}

int AskAbandon(void* fn, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& abandon = *static_cast<const std::function<bool()>*>(fn);
  return httpclient::Stopping() || (abandon && abandon()) ? 1 : 0;
}

}  // namespace

Result<HTTPReply> PostJSON(const std::string& url, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::chrono::nanoseconds timeout, const std::function<bool()>& abandon,
                           const std::string& trust_pem) {
  auto loaded = httpclient::Curl();
  if (!loaded) return Fail(loaded.error());
  const httpclient::LibCurl& api = **loaded;
  // One handle per calling thread keeps its connection to the leader open between forwards, so
  // a forward costs one round trip rather than a new connection each time.
  thread_local std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(),
                                                                      api.easy_cleanup);
  // The local address its connections were made from. Once this machine no longer holds it (the
  // node moved), they would only hang until the time-out: the handle goes, and its connections
  // with it.
  thread_local std::string made_from;
  if (curl && !made_from.empty() && !HeldLocally(made_from)) {
    curl.reset(api.easy_init());
    made_from.clear();
  }
  if (!curl) return Failf("http client unavailable");
  api.easy_reset(curl.get());
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = api.slist_append(list, (name + ": " + value).c_str());
  }
  // libcurl would otherwise wait for a "100 Continue" before sending larger bodies.
  list = api.slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> guard(list, api.slist_free_all);

  HTTPReply reply;
  auto ms =
      std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_POST, 1L);
  api.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(c, CURLOPT_HTTPHEADER, list);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Neither a stop nor an abandoned forward waits for a name lookup to end.
  api.easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &CollectHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  httpclient::SetTrustedRoots(api, c, trust_pem);
  // Asked with or without the caller's own test: a stop ends every forward.
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AskAbandon);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &abandon);
  const CURLcode performed = api.easy_perform(c);
  if (char* local = nullptr;
      api.easy_getinfo(c, CURLINFO_LOCAL_IP, &local) == CURLE_OK && local != nullptr) {
    made_from = local;
  }
  if (CURLcode rc = performed; rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(kErrAbandoned);
    return Failf("{}", api.easy_strerror(rc));
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace keldra::cluster::raft
