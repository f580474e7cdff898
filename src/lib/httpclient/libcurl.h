#pragma once

#include <curl/curl.h>

#include "lib/base/result.h"

// libcurl's functions, for this package and the few callers that drive libcurl themselves.
// libcurl is opened on the first outgoing request, not at start: it drags in a TLS stack, LDAP,
// Kerberos, SSH and more, which an idle server would otherwise map and partly touch.
namespace keldra::httpclient {

struct LibCurl {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  // Variadic, as declared: the value is passed exactly as a linked call would pass it, so it
  // must have the type the option expects (long, curl_off_t, a pointer).
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
};

// Verifies https against exactly the authorities in pem (PEM text); empty pem changes nothing.
void SetTrustedRoots(const LibCurl& api, CURL* handle, const std::string& pem);

// libcurl, opened and globally initialised once by whichever thread asks first; the error names
// the library when it cannot be opened or lacks a function, and is the same on every call.
Result<const LibCurl*> Curl();

}  // namespace keldra::httpclient
