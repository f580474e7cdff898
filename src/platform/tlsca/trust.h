#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/result.h"
#include "lib/httpclient/httpclient.h"
#include "platform/tlsca/manager.h"

// What one node trusts when it talks HTTPS to another: the authorities of its cluster's record
// (with those the record held before a change of authority), a federation hub's, and the one a
// join pinned before the record arrived.
namespace keldra::platform::tlsca {

// The certificate blocks of a PEM text, each ending with a line break.
std::vector<std::string> CertBlocks(std::string_view pem);

// The text of an authority hash, "sha256:" and 64 lowercase hex digits, as a join token carries
// it and as administrators pass it to a join.
std::string CAHash(const X509* ca);
// The lowercase hex fingerprint of "sha256:<hex>" or of bare hex (64 digits, either case).
Result<std::string> ParseCAHash(std::string_view text);

// True when url is https and its host is an address or name this cluster's authority may
// certify (its name constraints admit it): a peer there must prove itself with the cluster's
// authority, not with one from the system's store.
bool CertifiableURL(std::string_view url);

class PeerTrust {
 public:
  // record reads the replicated authority record; without it only added authorities count.
  // A record replicated a moment ago is trusted by the next request: it is read again once the
  // last read is older than record_max_age.
  explicit PeerTrust(std::unique_ptr<Store> record = nullptr, const Clock& clock = SystemClock(),
                     std::chrono::nanoseconds record_max_age = std::chrono::seconds(2));
  PeerTrust(const PeerTrust&) = delete;
  PeerTrust& operator=(const PeerTrust&) = delete;

  // An authority trusted beside the record's (a hub's, a pinned one); blocks of other types and
  // repeats are ignored.
  void Add(std::string_view pem);

  // Every authority trusted now, as PEM text: the record's, those an earlier record held (kept
  // while this process runs and they are valid, so that nodes still serving a certificate of the
  // previous authority are reached while they re-issue), and the added ones. Empty when none is
  // known.
  std::string PEM() const;

  // The fingerprint of the authority the record holds in force; empty while none is known.
  std::string AuthorityFingerprint() const;

  // What a request to url is verified against: PEM() when url is certifiable and an authority is
  // known; empty (the system's store) otherwise.
  std::string For(std::string_view url) const;
  httpclient::TrustSource Source() const;
  // The request, verified as For says.
  Result<httpclient::Response> Do(httpclient::Request request) const;

 private:
  // Re-reads the record when the last read is older than a moment; mu_ held.
  void RefreshLocked() const;

  std::unique_ptr<Store> record_;
  const Clock& clock_;
  const std::chrono::nanoseconds record_max_age_;
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point read_at_{};
  mutable std::string raw_;
  mutable std::vector<std::string> current_;
  // The fingerprint of current_.front(), taken when a refresh replaces current_: decoding the
  // certificate costs more than the rest of a join token's answer, and the authority changes
  // rarely.
  mutable std::string fingerprint_;
  mutable std::vector<std::string> earlier_;
  std::vector<std::string> added_;
};

}  // namespace keldra::platform::tlsca
