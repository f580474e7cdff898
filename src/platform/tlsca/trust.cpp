/*
 * Decides which authority certificates a request to a peer is verified against. Requests go
 * through For, which filters by URL, then PEM, which refreshes from the stored record when the
 * last read is too old and joins the current, earlier and added authorities. Certificates are held
 * as PEM text blocks and compared as text, so CertBlocks gives them one uniform ending. The public
 * methods take mu_ where they touch the lists, and RefreshLocked relies on that lock being held.
 */
#include "platform/tlsca/trust.h"

#include <algorithm>

#include "lib/base/context.h"
#include "lib/base/strings.h"

namespace keldra::platform::tlsca {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBeginCert = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCert = "-----END CERTIFICATE-----";
constexpr std::string_view kHashPrefix = "sha256:";
// The read happens with mu_ held, so this also bounds how long other callers wait for a slow
// store.
constexpr auto kRecordReadBudget = 2s;
// Authorities of earlier records kept at most; a cluster changes authority rarely.
constexpr std::size_t kMaxEarlier = 8;

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

void AppendNew(std::vector<std::string>& into, const std::vector<std::string>& blocks) {
  for (const auto& b : blocks) {
    if (std::find(into.begin(), into.end(), b) == into.end()) into.push_back(b);
  }
}

}  // namespace

std::vector<std::string> CertBlocks(std::string_view pem) {
  std::vector<std::string> blocks;
  std::size_t pos = 0;
  while ((pos = pem.find(kBeginCert, pos)) != std::string_view::npos) {
    std::size_t end = pem.find(kEndCert, pos);
    // A block without an end line is dropped, along with whatever follows it.
    if (end == std::string_view::npos) break;
    end += kEndCert.size();
    blocks.emplace_back(pem.substr(pos, end - pos));
    blocks.back() += '\n';
    pos = end;
  }
  return blocks;
}

std::string CAHash(const X509* ca) {
  std::string fp = Fingerprint(ca);
  return fp.empty() ? std::string() : std::string(kHashPrefix) + fp;
}

Result<std::string> ParseCAHash(std::string_view text) {
  // Lowercased before the prefix test, so "SHA256:" is accepted too and the result is in
  // lowercase.
  std::string t = strings::ToLower(strings::Trim(text));
  std::string_view hex = t;
  if (hex.starts_with(kHashPrefix)) hex.remove_prefix(kHashPrefix.size());
  if (hex.size() != 64 || !IsHex(hex)) {
    return Failf("the authority hash must be \"sha256:\" followed by 64 hexadecimal digits");
  }
  return std::string(hex);
}

bool CertifiableURL(std::string_view url) {
  auto u = httpclient::ParseURL(url);
  if (!u || u->scheme != "https") return false;
  std::string host = u->host;
  // An IPv6 host may come in brackets, which the address parser does not take: "[fd00::7]" becomes
  // "fd00::7".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto ip = IPAddr::Parse(host)) return IPPermitted(*ip);
  return DNSPermitted(host);
}

PeerTrust::PeerTrust(std::unique_ptr<Store> record, const Clock& clock,
                     std::chrono::nanoseconds record_max_age)
    : record_(std::move(record)), clock_(clock), record_max_age_(record_max_age) {}

void PeerTrust::Add(std::string_view pem) {
  std::lock_guard lock(mu_);
  for (auto& block : CertBlocks(pem)) {
    // Blocks that do not parse are skipped silently; the rest of the text still counts.
    if (!ParseCertPEM(block)) continue;
    if (std::find(added_.begin(), added_.end(), block) == added_.end()) {
      added_.push_back(std::move(block));
    }
  }
}

void PeerTrust::RefreshLocked() const {
  if (!record_) return;
  const auto now = std::chrono::steady_clock::now();
  // A zero read_at_ means that nothing was read yet. Age is measured on the steady clock, not on
  // clock_, which serves for certificate expiry.
  if (read_at_ != std::chrono::steady_clock::time_point{} && now - read_at_ < record_max_age_) {
    return;
  }
  // Set before the read, so a failing store is also left alone until record_max_age_ has passed.
  read_at_ = now;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRecordReadBudget);
  auto raw = record_->Get(ctx);
  // An unreadable store keeps what was read before: a busy database must not make every peer
  // look untrusted.
  if (!raw || *raw == raw_) return;
  auto stored = DecodeStored(*raw);
  if (!stored) return;
  std::vector<std::string> blocks;
  std::string fingerprint;
  for (auto& b : CertBlocks(stored->cert_pem)) {
    auto cert = ParseCertPEM(b);
    if (!cert) continue;
    if (blocks.empty()) fingerprint = Fingerprint(cert->get());
    blocks.push_back(std::move(b));
  }
  if (blocks.empty()) return;
  // Remembered only once the record has yielded a certificate; a record that cannot be used
  // changes nothing and is decoded again at the next refresh.
  raw_ = *raw;
  // The authorities the record no longer names stay trusted: nodes that have not re-issued yet
  // still serve certificates of the earlier one.
  for (const auto& old : current_) {
    if (std::find(blocks.begin(), blocks.end(), old) != blocks.end()) continue;
    if (std::find(earlier_.begin(), earlier_.end(), old) == earlier_.end()) earlier_.push_back(old);
  }
  if (earlier_.size() > kMaxEarlier) {
    // The oldest go first: with 10 entries the first 2 are erased and 8 remain.
    earlier_.erase(earlier_.begin(), earlier_.end() - static_cast<long>(kMaxEarlier));
  }
  current_ = std::move(blocks);
  fingerprint_ = std::move(fingerprint);
}

std::string PeerTrust::PEM() const {
  std::lock_guard lock(mu_);
  RefreshLocked();
  // The record's authorities come first. One that returned to force may also stand in earlier_,
  // and AppendNew drops that repeat.
  std::vector<std::string> all = current_;
  AppendNew(all, earlier_);
  AppendNew(all, added_);
  const auto now = clock_.Now();
  std::string out;
  for (const auto& block : all) {
    auto cert = ParseCertPEM(block);
    if (cert && NotAfter(cert->get()) > now) out += block;
  }
  return out;
}

std::string PeerTrust::AuthorityFingerprint() const {
  std::lock_guard lock(mu_);
  RefreshLocked();
  return fingerprint_;
}

std::string PeerTrust::For(std::string_view url) const {
  if (!CertifiableURL(url)) return "";
  return PEM();
}

httpclient::TrustSource PeerTrust::Source() const {
  // The returned function holds this, so the PeerTrust must outlive it.
  return [this](std::string_view url) { return For(url); };
}

Result<httpclient::Response> PeerTrust::Do(httpclient::Request request) const {
  // Replaces whatever trust_pem the caller had set.
  request.trust_pem = For(request.url);
  return httpclient::Do(request);
}

}  // namespace keldra::platform::tlsca
