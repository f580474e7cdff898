#include "lib/httpclient/libcurl.h"

#include "lib/dynlib/dynlib.h"

namespace keldra::httpclient {

namespace {

Result<LibCurl> Load() {
  auto lib = dynlib::Library::Open(KELDRA_LIBCURL_SONAME);
  if (!lib) return Fail(lib.error());
  LibCurl api{};
  dynlib::Binder bind(*lib);
  decltype(&curl_global_init) global_init = nullptr;
  bind(global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.url, "curl_url");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.url_set, "curl_url_set");
  bind(api.url_get, "curl_url_get");
  bind(api.free, "curl_free");
  if (auto done = bind.Done(); !done) return Fail(done.error());
  // Once, before any handle exists: it is not safe to run beside other libcurl calls.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Failf("{}: initialisation failed (code {})", lib->Name(), static_cast<int>(rc));
  }
  return api;
}

}  // namespace

Result<const LibCurl*> Curl() {
  static const Result<LibCurl> api = Load();
  if (!api) return Fail(api.error());
  return &*api;
}

}  // namespace keldra::httpclient
