#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace keldra::cluster::bridge {

// Request headers of every signed request between nodes and between clusters.
inline constexpr std::string_view kTimestampHeader = "X-Bridge-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Bridge-Signature";
inline constexpr std::string_view kClusterIDHeader = "X-Bridge-Cluster-ID";
inline constexpr std::string_view kNodeIDHeader = "X-Bridge-Node-ID";
// The sending node's own signature of a batch within its cluster (see raft::NodeKey).
inline constexpr std::string_view kNodeSignatureHeader = "X-Bridge-Node-Signature";

// How far a request's signing time may be from the receiver's clock, both ways, inclusive.
inline constexpr std::chrono::nanoseconds kStandardSkew = std::chrono::minutes(5);
// The most Gunzip inflates; a larger body is cut there and then fails to decode.
inline constexpr std::size_t kMaxInflatedBytes = 64u << 20;

inline const Sentinel kErrSecretNotConfigured{"bridge: shared secret not configured"};
inline const Sentinel kErrMissingSignature{"bridge: missing signature header"};
inline const Sentinel kErrClockSkew{"bridge: timestamp out of allowed clock skew"};
inline const Sentinel kErrSignatureMismatch{"bridge: signature mismatch"};
// The inflated body would pass the caller's limit.
inline const Sentinel kErrInflatedTooLarge{"gzip: decompressed body exceeds the limit"};

// Lower-case hex HMAC-SHA256 under the secret of
// "<timestamp>:<byte length of cluster_id>:<cluster_id>:<body>". The sender's cluster id is
// inside the signed text, so a signed body cannot be replayed under another cluster's name;
// its length prefix keeps a colon in an id from shifting bytes between the id and the body.
std::string Sign(std::string_view secret, std::int64_t timestamp_ns, std::string_view cluster_id,
                 std::string_view body);

// Checks, in this order: a secret is configured, a signature was given, the timestamp is
// within `window` of the clock (a difference equal to the window passes), and the signature
// matches (compared in constant time). The errors are the sentinels above.
Status VerifyWithSkew(std::string_view secret, std::string_view signature,
                      std::int64_t timestamp_ns, std::string_view cluster_id, std::string_view body,
                      std::chrono::nanoseconds window, const Clock& clock = SystemClock());

// VerifyWithSkew with the standard five-minute window.
Status Verify(std::string_view secret, std::string_view signature, std::int64_t timestamp_ns,
              std::string_view cluster_id, std::string_view body,
              const Clock& clock = SystemClock());

// The gzip form of the body and true; or, when compression fails, the body unchanged and false
// (the caller then sends it without Content-Encoding).
std::pair<std::string, bool> Gzip(std::string_view body);

// Inflates the body when content_encoding is exactly "gzip" (case-sensitive; a list of codings
// does not match), else returns it unchanged. Output stops at kMaxInflatedBytes, so a body that
// inflates further is cut and fails to decode afterwards.
Result<std::string> Gunzip(std::string_view content_encoding, std::string_view body);

// Gunzip for a receiver with a tighter budget: inflating beyond max_output bytes stops at once
// and fails with kErrInflatedTooLarge, so a small body cannot make the receiver allocate more.
Result<std::string> GunzipLimited(std::string_view content_encoding, std::string_view body,
                                  std::size_t max_output);

}  // namespace keldra::cluster::bridge
