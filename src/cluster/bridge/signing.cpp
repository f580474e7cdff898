/*
 * Signs bodies with a keyed hash, checks such signatures within a clock window, and packs and
 * unpacks gzip bodies. VerifyWithSkew rebuilds the expected signature through Sign, so both sides
 * share one definition of the signed text. The signature covers exactly the bytes given, so a
 * sender compresses before signing and a receiver verifies before inflating. Gunzip and
 * GunzipLimited share one bounded zlib loop and differ in what reaching the limit means.
 */
#include "cluster/bridge/signing.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "lib/crypto/compare.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/sha256.h"
#include "lib/http/gzip.h"

namespace keldra::cluster::bridge {

namespace {

// The distance of two signed nanosecond counts, exact for every pair: their difference can
// leave the signed range (a peer sends any 64-bit value), never the unsigned one.
std::uint64_t DistanceNs(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  // Unsigned subtraction wraps modulo 2^64: for 1 and -1 it computes 1 - (2^64 - 1), which wraps
  // to 2.
  return a > b ? ua - ub : ub - ua;
}

// What passing the limit means: kCut returns the first max_output bytes as a success, kFail
// returns kErrInflatedTooLarge.
enum class Overflow { kCut, kFail };

Result<std::string> Inflate(std::string_view body, std::size_t max_output, Overflow overflow) {
  // zlib counts its input in 32 bits.
  if (body.size() > std::numeric_limits<uInt>::max()) return Failf("gzip: body too large");
  z_stream zs{};
  // 15 window bits plus 16: the gzip wrapper only, so a bare zlib stream is a bad header.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Failf("gzip: cannot start decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  bool cut = false;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      break;
    }
    const std::size_t produced = sizeof(buf) - zs.avail_out;
    // Tested before appending, so out never exceeds max_output and the subtraction below cannot
    // wrap. With a limit of 20000, a full first round leaves 16384 bytes, and a full second one
    // adds 3616 and stops. Landing exactly on the limit is no overflow.
    if (out.size() + produced > max_output) {
      out.append(buf, max_output - out.size());
      cut = true;
      break;
    }
    out.append(buf, produced);
    // No progress was possible: the input ended before the stream did, as with a truncated or
    // empty body.
    if (rc == Z_BUF_ERROR) break;
  }
  const char* msg = zs.msg;
  // Copied before the stream is closed. zlib sets no message for mere truncation, hence the
  // fallback text.
  std::string reason = msg != nullptr ? msg : "corrupt or truncated data";
  inflateEnd(&zs);
  // Looked at before rc, which is usually still Z_OK when the loop stopped at the limit and would
  // read as damage below.
  if (cut) {
    if (overflow == Overflow::kFail) return Fail(kErrInflatedTooLarge);
    return out;
  }
  if (rc != Z_STREAM_END) return Failf("gzip: {}", reason);
  return out;
}

}  // namespace

std::string Sign(std::string_view secret, std::int64_t timestamp_ns, std::string_view cluster_id,
                 std::string_view body) {
  // For 42, "a:b" and "c" the text is "42:3:a:b:c"; for 42, "a" and "b:c" it is "42:1:a:b:c".
  std::string message = std::to_string(timestamp_ns);
  message.push_back(':');
  message.append(std::to_string(cluster_id.size()));
  message.push_back(':');
  message.append(cluster_id);
  message.push_back(':');
  message.append(body);
  auto mac = crypto::HmacSha256(secret, message);
  return crypto::HexLower(mac.data(), mac.size());
}

Status VerifyWithSkew(std::string_view secret, std::string_view signature,
                      std::int64_t timestamp_ns, std::string_view cluster_id, std::string_view body,
                      std::chrono::nanoseconds window, const Clock& clock) {
  if (secret.empty()) return Fail(kErrSecretNotConfigured);
  if (signature.empty()) return Fail(kErrMissingSignature);
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  // A negative window is refused before the cast, which would turn -1 into the largest unsigned
  // value and let every timestamp through.
  if (window.count() < 0 ||
      DistanceNs(now_ns, timestamp_ns) > static_cast<std::uint64_t>(window.count())) {
    return Fail(kErrClockSkew);
  }
  if (!crypto::ConstantTimeEqual(signature, Sign(secret, timestamp_ns, cluster_id, body))) {
    return Fail(kErrSignatureMismatch);
  }
  return Ok();
}

Status Verify(std::string_view secret, std::string_view signature, std::int64_t timestamp_ns,
              std::string_view cluster_id, std::string_view body, const Clock& clock) {
  return VerifyWithSkew(secret, signature, timestamp_ns, cluster_id, body, kStandardSkew, clock);
}

std::pair<std::string, bool> Gzip(std::string_view body) {
  auto compressed = http::GzipCompress(body);
  if (!compressed) return {std::string(body), false};
  return {std::move(*compressed), true};
}

Result<std::string> Gunzip(std::string_view content_encoding, std::string_view body) {
  if (content_encoding != "gzip") return std::string(body);
  return Inflate(body, kMaxInflatedBytes, Overflow::kCut);
}

Result<std::string> GunzipLimited(std::string_view content_encoding, std::string_view body,
                                  std::size_t max_output) {
  if (content_encoding != "gzip") return std::string(body);
  // A caller can tighten the general bound but not raise it: asking for 100 MiB still fails beyond
  // 64 MiB.
  return Inflate(body, std::min(max_output, kMaxInflatedBytes), Overflow::kFail);
}

}  // namespace keldra::cluster::bridge
