#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/certificate.h"
#include "lib/log/logger.h"
#include "platform/tlsca/tlsca.h"

namespace keldra::platform::tlsca {

// The replicated configuration cell that holds the authority record.
class Store {
 public:
  virtual ~Store() = default;
  // The stored text; empty when nothing was ever stored.
  virtual Result<std::string> Get(const Context& ctx) const = 0;
  virtual keldra::Status Set(const Context& ctx, std::string_view value) const = 0;
};

// The authority as kept in the cluster's configuration: its certificate, and its key sealed under
// the cluster signing secret. After a renewal, cert_pem holds the renewed certificate first and
// the previous one after it for as long as that one is still valid.
struct Stored {
  std::string cert_pem;
  std::string key_sealed;
  Clock::TimePoint created_at{};
};

Result<Stored> DecodeStored(std::string_view json);
std::string EncodeStoredJSON(const Stored& stored);

// The record for a new authority, its key sealed under secret.
Result<std::string> EncodeStored(const CA& ca, std::string_view secret,
                                 const Clock& clock = SystemClock());
// The same record with its key opened under old_secret and sealed again under new_secret.
Result<std::string> Reseal(std::string_view stored_json, std::string_view old_secret,
                           std::string_view new_secret);

// What the manager is given. Every function may be left empty: an empty text function gives "",
// an empty flag function false, no Names no names, no FallbackSecrets none.
struct Deps {
  std::optional<log::Logger> Logger;
  std::unique_ptr<tlsca::Store> Store;
  // The current cluster signing secret.
  std::function<std::string()> Secret;
  // The tls directory lies under it.
  std::string DataDir;
  // Common name of the node certificate.
  std::function<std::string()> NodeID;
  // What the node certificate must cover; names outside the permitted ranges are left out.
  std::function<LeafNames(const Context&)> Names;
  // Whether this node may write cluster state now.
  std::function<bool()> MayCreate;
  // Goes into the authority's common name.
  std::function<std::string()> SiteName;
  // Whether writes to Store pass through the replicated log.
  std::function<bool()> Replicated;
  // Earlier secrets to try when the stored key does not open with Secret.
  std::function<std::vector<std::string>()> FallbackSecrets;
  // Secrets that are public knowledge (the examples of the help text): a key sealed under one
  // would be readable by anyone who has the record, so nothing is sealed under them.
  std::vector<std::string> RefusedSecrets;
  // Time and randomness; tests fix them.
  tlsca::Sources Sources;
};

// What the status endpoint shows.
struct Status {
  bool enabled = true;
  bool ca_present = false;
  std::string ca_fingerprint;
  std::string ca_subject;
  Clock::TimePoint ca_not_after{};
  std::vector<std::string> leaf_ips;
  std::vector<std::string> leaf_dns;
  Clock::TimePoint leaf_not_after{};
  bool serving = false;
  std::string error;
};

nlohmann::ordered_json ToJson(const Status& status);

inline const Sentinel kErrNoLeaf{"tlsca: no certificate issued yet"};

inline constexpr std::chrono::seconds kPassPeriod{30};
// How often the loop looks for a change of names or record between passes.
inline constexpr std::chrono::seconds kWatchPeriod{3};

// Keeps the cluster's authority (created once by a node that may write cluster state, renewed
// before it ends) and this node's server certificate (issued locally from it, renewed, written
// under <DataDir>/tls so that a restart serves at once).
class Manager {
 public:
  explicit Manager(Deps deps);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Serves what the previous run left in the tls directory, unchecked: the first pass, which
  // follows at once, replaces it when needed. Call before the first pass and before serving.
  void loadLeafFromDisk();

  // One pass at once, then one per period (30 s when not positive) until ctx ends; in between,
  // a pass as soon as this node's names or the stored record change, or Wake is called.
  // `after_pass`, when given, runs after every pass.
  void Run(const Context& ctx, std::chrono::nanoseconds period,
           const std::function<void()>& after_pass = {});
  // Asks the running loop for a pass now: this node's addresses or its cluster changed.
  void Wake();
  // One pass: the authority, then this node's certificate. The outcome shows in Status().error.
  // While everything the last pass read is as it was (the record, the secret, the names, the
  // right to write, the certificate served) and no date it depends on has come, that pass's
  // outcome stands and the record is neither opened nor verified again; after Wake the next
  // pass is a full one.
  void Tick(const Context& ctx);

  // The certificate to offer in a handshake, or kErrNoLeaf. Answers from memory.
  Result<http::Certificate> GetCertificate() const;
  // GetCertificate in the listener's form.
  http::GetCertificate CertificateSource() const;
  // The authority's PEM (empty while none is known).
  std::string CACertPEM() const;
  tlsca::Status Status() const;

 private:
  // What a pass reads, taken at its start.
  struct Inputs {
    std::string record;
    std::string secret;
    std::string names;
    bool may_create = false;
    bool replicated = false;
    std::optional<http::Certificate> leaf;
    // Held, not compared: the names to certify, normalized.
    LeafNames leaf_names;
  };
  Result<std::optional<CA>> ensureCA(const Context& ctx, const std::string& raw);
  Result<std::optional<CA>> createCA(const Context& ctx);
  std::optional<std::string> openWithFallback(const Context& ctx, Stored& stored);
  void assertIntoLog(const Context& ctx, std::string_view raw);
  CA maintainCA(const Context& ctx, CA ca, Stored stored);
  void rememberCA(const X509* cert, std::string_view pem);
  keldra::Status ensureLeaf(const CA& ca, const Inputs& in);
  keldra::Status writeLeaf(const Leaf& leaf, std::string_view ca_pem) const;
  void setErr(std::string text);

  std::string SecretNow() const;
  bool MayCreateNow() const;
  bool ReplicatedNow() const;
  // Empty when the secret may seal, else why not.
  std::optional<Error> RefuseSealing(std::string_view secret) const;
  std::string TLSDir() const;
  // True when the record or this node's names differ from what the last pass saw.
  bool Moved(const Context& ctx);

  Result<Inputs> ReadInputs(const Context& ctx);
  // True when `in` is what the last settled pass read, and its dates have not come.
  bool StillSettled(const Inputs& in) const;
  // Brings the current pass's settled-until moment forward to t.
  void NoteUntil(Clock::TimePoint t);

  Deps deps_;
  log::Logger logger_;

  mutable std::shared_mutex mu_;
  X509Ptr ca_cert_;
  std::string ca_pem_;
  std::optional<http::Certificate> leaf_;
  std::string last_err_;

  // Used by the pass alone.
  bool asserted_ = false;
  // What the last pass saw: the stored record and the names the certificate must cover.
  std::string seen_record_;
  std::string seen_names_;
  // Whether the last pass found no authority and could not make one (no leader yet).
  bool waited_for_leader_ = false;
  // The inputs of the last pass that found nothing to do and failed at nothing, and the first
  // moment its outcome may change with time alone (a renewal falls due, a certificate ends).
  // A pass that wrote, issued, retried or fell back on an earlier secret settles nothing: the
  // next one checks its work.
  std::optional<Inputs> settled_;
  Clock::TimePoint settled_until_{};
  // The current pass's own: whether it acted, and until when its outcome holds.
  bool acted_ = false;
  Clock::TimePoint until_{};
  // Set by Wake: the next pass is a full one.
  std::atomic<bool> full_pass_{false};
  // Wake ends the loop's current wait through wake_cancel_.
  std::mutex wake_mu_;
  bool wake_ = false;
  Canceler wake_cancel_;
};

std::unique_ptr<Manager> NewManager(Deps deps);

}  // namespace keldra::platform::tlsca
