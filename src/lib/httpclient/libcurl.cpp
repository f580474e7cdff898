/*
 * Fills a table of libcurl function pointers at run time and initialises the library before anyone
 * gets the table. Load does the work and returns the table by value; Curl keeps that result in a
 * function-local static and passes it to dynlib::Loaded for the pointer callers use. A failure is
 * kept just like a success, so a failed load is not retried within the process.
 */
#include "lib/httpclient/libcurl.h"

#include "lib/dynlib/dynlib.h"

namespace keldra::httpclient {

namespace {

Result<LibCurl> Load() {
  // A local and not a member of LibCurl, so callers cannot reach it through the table.
  decltype(&curl_global_init) global_init = nullptr;
  auto api = dynlib::Load<LibCurl>(KELDRA_LIBCURL_SONAME, [&](dynlib::Binder& bind, LibCurl& api) {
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
  });
  // Must come before the call below: after a failed load global_init may still be null.
  if (!api) return api;
  // Once, before any handle exists: it is not safe to run beside other libcurl calls.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Failf("{}: initialisation failed (code {})", KELDRA_LIBCURL_SONAME,
                 static_cast<int>(rc));
  }
  return api;
}

}  // namespace

Result<const LibCurl*> Curl() {
  static const Result<LibCurl> api = Load();
  return dynlib::Loaded(api);
}

}  // namespace keldra::httpclient
