#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/yaml/load.h"

// What a Traefik file serves, told request by request with one model of Traefik's routing, so
// that the file an import brings and the routes file the gateway writes after it can be judged
// alike: whatever shape the reader or the store mishandles shows as a request answered
// otherwise.
namespace keldra::gateway::files {

// One request the two files answer differently.
struct ServedDifference {
  std::string Host;       // as NormalHost gives it; empty for a request that names no host
  std::int64_t Port = 0;  // where it arrives
  std::string Request;    // "POST https://x.example/metrics on :443 (websecure) from outside"
  std::string Original;   // what the original file does with it
  std::string Written;    // what the written routes file does with it
};

// The routes of the written file (its "web" and "websecure" at 80 and 443, a stream's entry
// point at its port) against those of the original on every host name, alias and path the
// original's rules name (each path, a segment below it, and "/"), GET and POST, plain and TLS,
// from an outside and a LAN client, on every entry point the original uses or declares and on
// 80 and 443. An answer is what serves the request: nothing, a redirect, a refusal, or a
// service (its scheme, host and port, TLS ended or passed through, the path it gets) behind
// its guards (sign-in, forward auth, client certificates, rate and connection limits, headers).
// A difference is an answer wider, weaker or elsewhere: a request the written file leaves
// unanswered is none (the import only leaves it to nobody), nor is a plain request the original
// does not redirect that the written file redirects to the same URL over https (that serves
// nothing the https request is not judged on).
// At most one difference per host (the first found), hosts in name order. Fails when a document
// does not decode or ctx ends first.
Result<std::vector<ServedDifference>> CompareServed(const yaml::Value& original,
                                                    const yaml::Value& written, const Context& ctx);

}  // namespace keldra::gateway::files
