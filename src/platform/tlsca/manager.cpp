#include "platform/tlsca/manager.h"
#include "lib/base/atomic_file.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "platform/envvars/names.h"
#include "platform/secretbox/secretbox.h"
#include "platform/tlsca/trust.h"

namespace keldra::platform::tlsca {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(Clock::TimePoint t) {
  return t == Clock::TimePoint{} ? std::string(kZeroTime) : FormatRFC3339(t);
}

// The bundle without the earlier authority certificates that have ended at now; the first one,
// the authority in force, always stays.
std::string DropEndedCerts(std::string_view bundle, Clock::TimePoint now) {
  auto blocks = CertBlocks(bundle);
  if (blocks.size() < 2) return std::string(bundle);
  std::string out = blocks.front();
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    auto cert = ParseCertPEM(blocks[i]);
    if (cert && NotAfter(cert->get()) > now) out += blocks[i];
  }
  return out;
}

// The IP addresses and DNS names a certificate names, as texts.
std::pair<std::vector<std::string>, std::vector<std::string>> SubjectAltNames(const X509* cert) {
  std::vector<std::string> ips, dns;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return {ips, dns};
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* o = gn->d.iPAddress;
      ips.push_back(IPAddr{std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(o)),
                                       static_cast<std::size_t>(ASN1_STRING_length(o)))}
                        .String());
    } else if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(names);
  return {ips, dns};
}

X509Ptr UpRef(X509* cert) {
  if (cert == nullptr || X509_up_ref(cert) != 1) return nullptr;
  return X509Ptr(cert);
}

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

keldra::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                               mode_t mode) {
  return keldra::WriteFileAtomic(path.string(), content, mode);
}

std::string JoinNames(const std::vector<std::string>& names) { return strings::Join(names, ","); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The stored record.

Result<Stored> DecodeStored(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Failf("json: the record is not an object");
    Stored s;
    if (auto it = j.find("cert_pem"); it != j.end() && !it->is_null()) {
      s.cert_pem = it->get<std::string>();
    }
    if (auto it = j.find("key_sealed"); it != j.end() && !it->is_null()) {
      s.key_sealed = it->get<std::string>();
    }
    if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) {
      auto text = it->get<std::string>();
      if (text != kZeroTime) {
        auto t = ParseRFC3339(text);
        if (!t) return Fail(t.error());
        s.created_at = *t;
      }
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return Failf("json: {}", e.what());
  }
}

std::string EncodeStoredJSON(const Stored& stored) {
  nlohmann::ordered_json j;
  j["cert_pem"] = stored.cert_pem;
  j["key_sealed"] = stored.key_sealed;
  j["created_at"] = TimeText(stored.created_at);
  return j.dump();
}

Result<std::string> EncodeStored(const CA& ca, std::string_view secret, const Clock& clock) {
  if (!ca.Key) return Fail(kErrNoCAKey);
  auto pem = EncodeECKeyPEM(ca.Key.get());
  if (!pem) return Fail(pem.error());
  auto sealed = secretbox::Seal(secretbox::kPurposeCAKey, secret, *pem);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!sealed) return Fail(Wrap("seal CA key", sealed.error()));
  return EncodeStoredJSON(Stored{ca.CertPEM, *sealed, clock.Now()});
}

Result<std::string> Reseal(std::string_view stored_json, std::string_view old_secret,
                           std::string_view new_secret) {
  auto stored = DecodeStored(stored_json);
  if (!stored) return Fail(stored.error());
  auto key = secretbox::Open(secretbox::kPurposeCAKey, old_secret, stored->key_sealed);
  if (!key) return Fail(key.error());
  auto sealed = secretbox::Seal(secretbox::kPurposeCAKey, new_secret, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return Fail(sealed.error());
  stored->key_sealed = *sealed;
  return EncodeStoredJSON(*stored);
}

nlohmann::ordered_json ToJson(const Status& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["ca_present"] = s.ca_present;
  if (!s.ca_fingerprint.empty()) j["ca_fingerprint"] = s.ca_fingerprint;
  if (!s.ca_subject.empty()) j["ca_subject"] = s.ca_subject;
  j["ca_not_after"] = TimeText(s.ca_not_after);
  if (!s.leaf_ips.empty()) j["leaf_ips"] = s.leaf_ips;
  if (!s.leaf_dns.empty()) j["leaf_dns"] = s.leaf_dns;
  j["leaf_not_after"] = TimeText(s.leaf_not_after);
  j["serving"] = s.serving;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

// ---------------------------------------------------------------------------------------------
// The manager.

Manager::Manager(Deps deps)
    : deps_(std::move(deps)),
      logger_(deps_.Logger ? *deps_.Logger : log::Logger(log::Options{.to_stderr = false})) {}

std::unique_ptr<Manager> NewManager(Deps deps) {
  return std::make_unique<Manager>(std::move(deps));
}

std::string Manager::SecretNow() const { return deps_.Secret ? deps_.Secret() : ""; }
bool Manager::MayCreateNow() const { return deps_.MayCreate && deps_.MayCreate(); }
bool Manager::ReplicatedNow() const { return deps_.Replicated && deps_.Replicated(); }

std::optional<Error> Manager::RefuseSealing(std::string_view secret) const {
  for (const std::string& refused : deps_.RefusedSecrets) {
    if (!refused.empty() && secret == refused) {
      return Error(fmt::format(
          "the cluster signing secret is the example value from the documentation; set {} to a "
          "secret of your own",
          envvars::kJWTSecret));
    }
  }
  return std::nullopt;
}

std::string Manager::TLSDir() const {
  return (std::filesystem::path(deps_.DataDir) / "tls").string();
}

void Manager::loadLeafFromDisk() {
  const std::filesystem::path dir = TLSDir();
  auto cert_pem = ReadFile(dir / "node.crt");
  auto key_pem = ReadFile(dir / "node.key");
  if (!cert_pem || !key_pem) return;
  auto alone = http::Certificate::FromPem(*cert_pem, *key_pem);
  if (!alone) return;
  std::optional<http::Certificate> leaf = *alone;
  if (auto ca_pem = ReadFile(dir / "ca.crt")) {
    if (auto ca = ParseCertPEM(*ca_pem)) {
      if (auto chained = http::Certificate::FromPem(*cert_pem + *ca_pem, *key_pem)) {
        std::unique_lock lock(mu_);
        ca_cert_ = std::move(*ca);
        ca_pem_ = *ca_pem;
        leaf = *chained;
      }
    }
  }
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  std::unique_lock lock(mu_);
  leaf_ = std::move(leaf);
}

void Manager::Run(const Context& ctx, std::chrono::nanoseconds period,
                  const std::function<void()>& after_pass) {
  if (period <= std::chrono::nanoseconds::zero()) period = kPassPeriod;
  for (;;) {
    Tick(ctx);
    if (after_pass) after_pass();
    // A new address, a cluster start or join, or a record adopted from a federation hub gets
    // its certificate within moments rather than at the next full pass: peers posting to the
    // new address would be refused until then.
    const auto due = std::chrono::steady_clock::now() + period;
    for (;;) {
      const auto left = due - std::chrono::steady_clock::now();
      auto [waiting, cancel] = WithCancel(ctx);
      bool woken = false;
      {
        std::lock_guard lock(wake_mu_);
        woken = std::exchange(wake_, false);
        wake_cancel_ = std::move(cancel);
      }
      if (!woken) {
        (void)waiting.WaitFor(std::min<std::chrono::nanoseconds>(
            kWatchPeriod, std::max(left, std::chrono::nanoseconds::zero())));
      }
      if (ctx.Done()) return;
      {
        std::lock_guard lock(wake_mu_);
        woken = std::exchange(wake_, false) || woken;
      }
      if (woken || std::chrono::steady_clock::now() >= due || Moved(ctx)) break;
    }
  }
}

void Manager::Wake() {
  // A cluster start or join changes more than the inputs a pass compares (the node's name).
  full_pass_ = true;
  std::lock_guard lock(wake_mu_);
  wake_ = true;
  wake_cancel_();
}

bool Manager::Moved(const Context& ctx) {
  if (deps_.Store) {
    if (auto raw = deps_.Store->Get(ctx); raw && *raw != seen_record_) return true;
  }
  // A node bootstrapped at start runs its first pass before its cluster has elected it: it makes
  // the authority as soon as it leads, not a full period later, since until then it has none to
  // offer a joiner or to sign its own certificate with.
  if (waited_for_leader_ && MayCreateNow()) return true;
  if (seen_record_.empty() || !deps_.Names) return false;
  return deps_.Names(ctx).Normalize().Key() != seen_names_;
}

Result<Manager::Inputs> Manager::ReadInputs(const Context& ctx) {
  auto raw = deps_.Store ? deps_.Store->Get(ctx) : Result<std::string>(std::string());
  if (!raw) return Fail(Wrap("read CA", raw.error()));
  Inputs in;
  in.record = std::move(*raw);
  in.secret = SecretNow();
  in.leaf_names = deps_.Names ? deps_.Names(ctx).Normalize() : LeafNames{};
  in.names = in.leaf_names.Key();
  in.may_create = MayCreateNow();
  in.replicated = ReplicatedNow();
  std::shared_lock lock(mu_);
  in.leaf = leaf_;
  return in;
}

bool Manager::StillSettled(const Inputs& in) const {
  if (!settled_ || deps_.Sources.clock->Now() >= settled_until_) return false;
  const Inputs& was = *settled_;
  // The same certificate object, not merely an equal one: a pass replaces it only by another.
  const X509* held = in.leaf ? in.leaf->Leaf() : nullptr;
  const X509* settled_leaf = was.leaf ? was.leaf->Leaf() : nullptr;
  return held == settled_leaf && in.record == was.record && in.secret == was.secret &&
         in.names == was.names && in.may_create == was.may_create &&
         in.replicated == was.replicated;
}

void Manager::NoteUntil(Clock::TimePoint t) { until_ = std::min(until_, t); }

void Manager::Tick(const Context& ctx) {
  const bool full = full_pass_.exchange(false);
  auto in = ReadInputs(ctx);
  if (!in) {
    settled_.reset();
    return setErr(in.error().Message());
  }
  seen_record_ = in->record;
  seen_names_ = in->names;
  // Opening the sealed key and verifying the certificate again would only repeat the last
  // pass's answer; an idle server then runs no key or certificate code at all.
  if (!full && StillSettled(*in)) return;
  settled_.reset();
  acted_ = false;
  until_ = Clock::TimePoint::max();
  auto ca = ensureCA(ctx, in->record);
  if (!ca) return setErr(ca.error().Message());
  if (*ca) {
    if (auto st = ensureLeaf(**ca, *in); !st) return setErr(st.error().Message());
  }
  setErr("");
  if (!acted_) {
    settled_until_ = until_;
    settled_ = std::move(*in);
  }
}

Result<std::optional<CA>> Manager::ensureCA(const Context& ctx, const std::string& raw) {
  waited_for_leader_ = false;
  if (strings::Trim(raw).empty()) {
    if (MayCreateNow()) return createCA(ctx);
    waited_for_leader_ = true;
    return std::optional<CA>();  // a follower waits for the leader's record
  }
  auto stored = DecodeStored(raw);
  if (!stored) return Fail(Wrap("decode CA", stored.error()));
  auto cert = ParseCertPEM(stored->cert_pem);
  if (!cert) return Fail(Wrap("parse CA", cert.error()));
  // Remembered before the key is opened, so that the authority can be downloaded even on a node
  // that cannot open it.
  rememberCA(cert->get(), stored->cert_pem);
  assertIntoLog(ctx, raw);

  auto key_pem = secretbox::Open(secretbox::kPurposeCAKey, SecretNow(), stored->key_sealed);
  if (!key_pem) {
    auto fallback = openWithFallback(ctx, *stored);
    if (!fallback) {
      return Fail(Wrap("CA key does not decrypt with this node's cluster secret", key_pem.error()));
    }
    key_pem = std::move(*fallback);
  }
  auto key = ParseKeyPEM(*key_pem);
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!key) return Fail(Wrap("parse CA key", key.error()));
  // A key that does not belong to the certificate would sign node certificates that never
  // verify, and a new one would be issued on every pass.
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return Failf("parse CA key: the key does not belong to the CA certificate");
  }
  CA ca;
  ca.Cert = std::move(*cert);
  ca.CertPEM = stored->cert_pem;
  ca.Key = std::move(*key);
  return std::optional<CA>(maintainCA(ctx, std::move(ca), std::move(*stored)));
}

Result<std::optional<CA>> Manager::createCA(const Context& ctx) {
  acted_ = true;
  const std::string secret = SecretNow();
  // Checked before the key is made: with no usable secret there is nothing to seal it under.
  if (auto refused = RefuseSealing(secret)) return Fail(Wrap("seal CA key", *refused));
  auto ca = NewCA(deps_.SiteName ? deps_.SiteName() : "", deps_.Sources);
  if (!ca) return Fail(Wrap("generate CA", ca.error()));
  auto record = EncodeStored(*ca, secret, *deps_.Sources.clock);
  if (!record) return Fail(record.error());
  if (auto st = deps_.Store ? deps_.Store->Set(ctx, *record) : keldra::Status(); !st) {
    return Fail(Wrap("store CA", st.error()));
  }
  logger_.Info("tlsca: created the certificate authority", {{"fingerprint", ca->Fingerprint()}});
  rememberCA(ca->Cert.get(), ca->CertPEM);
  asserted_ = ReplicatedNow();
  return std::optional<CA>(std::move(*ca));
}

std::optional<std::string> Manager::openWithFallback(const Context& ctx, Stored& stored) {
  if (!deps_.FallbackSecrets) return std::nullopt;
  // Whatever it finds, an earlier secret is a passing state: the next pass tries again.
  acted_ = true;
  const std::string current = SecretNow();
  for (const std::string& secret : deps_.FallbackSecrets()) {
    if (secret.empty() || secret == current) continue;
    auto key = secretbox::Open(secretbox::kPurposeCAKey, secret, stored.key_sealed);
    if (!key) continue;
    if (MayCreateNow() && !RefuseSealing(current)) {
      if (auto sealed = secretbox::Seal(secretbox::kPurposeCAKey, current, *key)) {
        Stored resealed = stored;
        resealed.key_sealed = *sealed;
        if (deps_.Store && deps_.Store->Set(ctx, EncodeStoredJSON(resealed))) {
          stored = std::move(resealed);
          logger_.Info("tlsca: re-sealed the CA key under the current cluster secret");
        }
      }
    }
    return std::move(*key);
  }
  return std::nullopt;
}

void Manager::assertIntoLog(const Context& ctx, std::string_view raw) {
  if (!MayCreateNow() || !ReplicatedNow()) {
    asserted_ = false;
    return;
  }
  if (asserted_ || !deps_.Store) return;
  acted_ = true;
  if (auto st = deps_.Store->Set(ctx, raw); !st) {
    logger_.Warn("tlsca: could not replicate the certificate authority", {{"error", st.error()}});
    return;
  }
  asserted_ = true;
  logger_.Info("tlsca: certificate authority asserted into the replicated log");
}

// Renews the authority well before it ends, and drops earlier certificates from the record once
// they have ended. A renewed certificate keeps the key and the subject, so node certificates
// issued under either one verify under both: devices that installed the earlier certificate
// keep trusting the nodes, and no node certificate has to move at once. The earlier one stays in
// the record (and so in downloads and served chains) while it is valid, which is longer than any
// node certificate issued under it. Only a node that may write cluster state does this; failures
// are retried on the next pass while the current authority goes on serving.
CA Manager::maintainCA(const Context& ctx, CA ca, Stored stored) {
  if (!MayCreateNow() || !deps_.Store) return ca;
  const auto now = deps_.Sources.clock->Now();
  // Nothing to do here until the renewal window opens or an earlier certificate ends.
  NoteUntil(NotAfter(ca.Cert.get()) - kCARenewBefore);
  const auto blocks = CertBlocks(stored.cert_pem);
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    if (auto cert = ParseCertPEM(blocks[i])) NoteUntil(NotAfter(cert->get()));
  }
  Stored next = stored;
  CA renewed;
  const bool renew = CANeedsRenewal(ca.Cert.get(), now);
  if (renew) {
    auto fresh = RenewCA(ca, deps_.Sources);
    if (!fresh) {
      logger_.Warn("tlsca: could not renew the certificate authority", {{"error", fresh.error()}});
      return ca;
    }
    renewed = std::move(*fresh);
    next.cert_pem = DropEndedCerts(renewed.CertPEM + stored.cert_pem, now);
    next.created_at = now;
  } else {
    next.cert_pem = DropEndedCerts(stored.cert_pem, now);
    if (next.cert_pem == stored.cert_pem) return ca;
  }
  acted_ = true;
  if (auto st = deps_.Store->Set(ctx, EncodeStoredJSON(next)); !st) {
    logger_.Warn(renew ? "tlsca: could not renew the certificate authority"
                       : "tlsca: could not update the certificate authority",
                 {{"error", st.error()}});
    return ca;
  }
  asserted_ = ReplicatedNow();
  if (renew) {
    logger_.Info("tlsca: renewed the certificate authority",
                 {{"fingerprint", renewed.Fingerprint()},
                  {"not_after", FormatRFC3339(NotAfter(renewed.Cert.get()))}});
    ca.Cert = std::move(renewed.Cert);
  }
  ca.CertPEM = next.cert_pem;
  rememberCA(ca.Cert.get(), ca.CertPEM);
  return ca;
}

void Manager::rememberCA(const X509* cert, std::string_view pem) {
  std::unique_lock lock(mu_);
  if (ca_cert_ && X509_cmp(ca_cert_.get(), cert) == 0 && ca_pem_ == pem) return;
  ca_cert_ = UpRef(const_cast<X509*>(cert));
  ca_pem_ = std::string(pem);
}

keldra::Status Manager::ensureLeaf(const CA& ca, const Inputs& in) {
  const LeafNames& names = in.leaf_names;
  const std::optional<http::Certificate>& current = in.leaf;
  const auto now = deps_.Sources.clock->Now();
  const auto issuable = IssuableUntil(ca.Cert.get(), now);
  const X509* held = current ? current->Leaf() : nullptr;
  bool due = true;
  bool steady = false;
  if (held && VerifyLeaf(ca.Cert.get(), held, *deps_.Sources.clock)) {
    // A certificate that still verifies is replaced only by one that ends no earlier: near the
    // authority's end a new one could not outlast it, and issuing it would gain nothing.
    const auto held_end = NotAfter(held);
    // An address the machine gave up leaves the certificate as well: whoever holds it next must
    // not be able to pass for this node.
    if (!names.NamedExactly(held)) {
      due = issuable >= held_end;
    } else if (NeedsRenewal(held, now)) {
      due = issuable > held_end;
    } else {
      due = false;
      steady = true;
      NoteUntil(std::min(held_end - kRenewBefore, NotAfter(ca.Cert.get())));
    }
  }
  // One kept although it is due or names too much (near the authority's end) is weighed again on
  // every pass: whether a new one would outlast it changes by the day.
  if (!steady) acted_ = true;
  if (!due) return Ok();
  if (issuable <= now) {
    return Failf("issue certificate: the certificate authority ended at {}",
                 FormatRFC3339(NotAfter(ca.Cert.get())));
  }

  auto leaf = ca.IssueLeaf(deps_.NodeID ? deps_.NodeID() : "", names.IPs, names.DNS, deps_.Sources);
  if (!leaf) return Fail(Wrap("issue certificate", leaf.error()));
  auto served = http::Certificate::FromPem(leaf->CertPEM + ca.CertPEM, leaf->KeyPEM);
  if (!served) return Fail(served.error());
  if (auto st = writeLeaf(*leaf, ca.CertPEM); !st) {
    logger_.Warn("tlsca: could not persist the node certificate", {{"error", st.error()}});
  }
  OPENSSL_cleanse(leaf->KeyPEM.data(), leaf->KeyPEM.size());
  {
    std::unique_lock lock(mu_);
    leaf_ = *served;
  }
  auto [ips, dns] = SubjectAltNames(leaf->Cert.get());
  logger_.Info("tlsca: issued this node's certificate",
               {{"ips", JoinNames(ips)},
                {"dns", JoinNames(dns)},
                {"not_after", FormatRFC3339(NotAfter(leaf->Cert.get()))}});
  return Ok();
}

keldra::Status Manager::writeLeaf(const Leaf& leaf, std::string_view ca_pem) const {
  const std::filesystem::path dir = TLSDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir.string(), ec.message());
  // Owner only, also when an earlier run or an operator left it wider: the node key lies here.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Failf("chmod {}: {}", dir.string(), std::strerror(errno));
  }
  if (auto st = WriteFileAtomic(dir / "node.crt", leaf.CertPEM, 0644); !st) return st;
  if (auto st = WriteFileAtomic(dir / "node.key", leaf.KeyPEM, 0600); !st) return st;
  return WriteFileAtomic(dir / "ca.crt", ca_pem, 0644);
}

void Manager::setErr(std::string text) {
  std::unique_lock lock(mu_);
  last_err_ = std::move(text);
}

Result<http::Certificate> Manager::GetCertificate() const {
  std::shared_lock lock(mu_);
  if (!leaf_) return Fail(kErrNoLeaf);
  return *leaf_;
}

http::GetCertificate Manager::CertificateSource() const {
  return [this](std::string_view) { return GetCertificate(); };
}

std::string Manager::CACertPEM() const {
  std::shared_lock lock(mu_);
  return ca_pem_;
}

tlsca::Status Manager::Status() const {
  std::shared_lock lock(mu_);
  tlsca::Status s;
  s.error = last_err_;
  if (ca_cert_) {
    s.ca_present = true;
    s.ca_fingerprint = Fingerprint(ca_cert_.get());
    s.ca_subject = CommonName(ca_cert_.get());
    s.ca_not_after = NotAfter(ca_cert_.get());
  }
  if (leaf_) {
    s.serving = true;
    std::tie(s.leaf_ips, s.leaf_dns) = SubjectAltNames(leaf_->Leaf());
    s.leaf_not_after = NotAfter(leaf_->Leaf());
  }
  return s;
}

}  // namespace keldra::platform::tlsca
