/*
 * Keeps the latest NetBird agent report of each machine in the database and hands this machine's
 * own report on for other nodes. AgentFeed::Collect asks the runtime for the agents, stores them
 * through AgentStore::Put, prunes old rows and then publishes the report and its fingerprint under
 * mu_. Outgoing and ExtraRelays start from those published fields, so they have nothing to give
 * before the first Collect. Reports of other machines enter through IngestRemote and pass the same
 * Put. A report that Put writes also refreshes the peer homes, which outlive the reports.
 */
#include "netbird/monitor/agent_feed.h"

#include <fstream>
#include <sstream>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/db/row.h"
#include "lib/db/time.h"
#include "lib/record/lenient.h"
#include "lib/record/row.h"

namespace keldra::netbird {

namespace {

using db::Session;

// Must stay well below kReadWindow: an unchanged report is not rewritten before this time has
// passed, and a row older than the window reads as absent.
constexpr auto kRewriteUnchanged = std::chrono::minutes(5);
constexpr auto kReadWindow = std::chrono::minutes(15);
constexpr auto kKeep = std::chrono::hours(24);
constexpr auto kKeepHomes = std::chrono::hours(720);
constexpr auto kFileStale = std::chrono::seconds(120);
constexpr int kChangedRepeats = 3;
constexpr auto kResend = std::chrono::seconds(120);
constexpr auto kFutureSlack = std::chrono::seconds(60);
constexpr std::string_view kHomes = "netbird_peer_homes";
constexpr std::string_view kReports = "netbird_agents";

// A row of table netbird_agents: the latest report of one machine, as it was sent.
struct ReportRow {
  std::uint64_t HostID = 0;
  std::string Data, Hash;
  // The report's own At, not the time of writing. Put orders reports by it, and the read window
  // and pruning count from it.
  TimePoint UpdatedAt{};
};
constexpr auto Fields(record::Of<ReportRow>) {
  return std::tuple{record::F("host_id", &ReportRow::HostID, record::kKey | record::kNotNull),
                    record::F("data", &ReportRow::Data), record::F("hash", &ReportRow::Hash),
                    record::F("updated_at", &ReportRow::UpdatedAt)};
}

// The file the deployment controller leaves, as far as it is read.
struct FileAgent {
  std::string Container;
  bool Managed = false, HostNetwork = false;
  std::string Image, Error;
  Json Status;
};
constexpr auto Fields(record::Of<FileAgent>) {
  return std::tuple{record::F("container", &FileAgent::Container),
                    record::F("managed", &FileAgent::Managed),
                    record::F("host_network", &FileAgent::HostNetwork),
                    record::F("image", &FileAgent::Image),
                    record::F("error", &FileAgent::Error),
                    record::F("status", &FileAgent::Status)};
}

struct AgentFile {
  std::string TakenAt;
  std::vector<FileAgent> Agents;
};
constexpr auto Fields(record::Of<AgentFile>) {
  return std::tuple{record::F("taken_at", &AgentFile::TakenAt),
                    record::F("agents", &AgentFile::Agents)};
}

}  // namespace

db::Table AgentsTable() {
  return db::Table{
      .name = std::string(kReports),
      .columns = record::Columns<ReportRow>(),
      .primary_key = record::PrimaryKey<ReportRow>(),
      .indexes = {{.name = "idx_netbird_agents_updated_at", .columns = {"updated_at"}}}};
}

db::Table PeerHomesTable() {
  return db::Table{.name = std::string(kHomes),
                   .columns = record::Columns<PeerHome>(),
                   .primary_key = record::PrimaryKey<PeerHome>(),
                   .indexes = {{.name = "idx_netbird_peer_homes_host_id", .columns = {"host_id"}},
                               {.name = "idx_netbird_peer_homes_seen_at", .columns = {"seen_at"}}}};
}

namespace {

std::string NameOf(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return strings::ToLower(s);
}

std::string FirstLabelOf(const std::string& s) {
  auto dot = s.find('.');
  return dot != std::string::npos && dot >= 1 ? s.substr(0, dot) : s;
}

}  // namespace

bool PeerHome::SameName(const Peer& peer) const {
  std::string a = NameOf(FQDN), b = NameOf(peer.DNSLabel);
  // An empty name on either side counts as a fit, since nothing contradicts it. Otherwise the full
  // names or their first labels must agree: "Web.mesh." fits the label "web", while "web-2.mesh"
  // does not.
  if (a.empty() || b.empty() || a == b) return true;
  return FirstLabelOf(a) == FirstLabelOf(b);
}

Agent PeerHome::AsAgent() const {
  return Agent{.Container = Container,
               .Managed = Managed,
               .HostNetwork = HostNetwork,
               .IP = IP,
               .FQDN = FQDN};
}

Status AgentStore::RememberHomes(const Context& ctx, std::uint64_t host,
                                 const AgentReport& report) {
  if (auto st = ctx.Err(); !st) return st;
  // A newer home is never overwritten by an older report.
  static const std::string kUpsert =
      record::UpsertSQL<PeerHome>(kHomes, record::PrimaryKey<PeerHome>()) +
      " WHERE netbird_peer_homes.seen_at <= excluded.seen_at";
  // A host the registry does not know is remembered without an address.
  const std::string mac = host_mac_ ? strings::ToLower(host_mac_(ctx, host)) : std::string();
  return db_->With([&](Session& s) -> Status {
    for (const auto& a : report.Agents) {
      if (a.IP.empty()) continue;
      PeerHome home{.IP = a.IP,
                    .HostID = host,
                    .HostMAC = mac,
                    .Container = a.Container,
                    .Managed = a.Managed,
                    .HostNetwork = a.HostNetwork,
                    .FQDN = a.FQDN,
                    .SeenAt = report.At};
      // The upsert's WHERE accepts equal times, so when two agents of one report carry the same
      // address, the later one in the list stays.
      record::Write(s, kUpsert, home);
    }
    return Ok();
  });
}

Result<std::map<std::string, PeerHome>> AgentStore::Homes(const Context& ctx) {
  using Out = std::map<std::string, PeerHome>;
  if (db_ == nullptr) return Out{};
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db_->With([&](Session& s) -> Result<Out> {
    Out out;
    soci::rowset<soci::row> rows = s.Sql().prepare << "SELECT " + record::SelectList<PeerHome>() +
                                                          " FROM " + std::string(kHomes);
    for (const soci::row& r : rows) {
      auto h = record::ReadRow<PeerHome>(r);
      out[h.IP] = std::move(h);
    }
    return out;
  });
}

Status AgentStore::PruneHomes(const Context& ctx, TimePoint now) {
  if (auto st = ctx.Err(); !st) return st;
  long long before = db::StoredTime(now - kKeepHomes);
  return db_->With([&](Session& s) -> Status {
    s.Sql() << "DELETE FROM netbird_peer_homes WHERE seen_at < :t", soci::use(before, "t");
    long long count = 0;
    s.Sql() << "SELECT COUNT(*) FROM netbird_peer_homes", soci::into(count);
    if (count <= static_cast<long long>(kMaxPeerHomes)) return Ok();
    long long cut = 0;
    long long offset = static_cast<long long>(kMaxPeerHomes);
    // Skipping the 2048 newest homes lands on the newest surplus one, which the count check above
    // guarantees to exist. With 2050 homes the 2049th newest gives the cut, and it goes together
    // with all that are as old or older. Homes sharing that time fall together, so fewer than 2048
    // may remain.
    s.Sql() << "SELECT seen_at FROM netbird_peer_homes ORDER BY seen_at DESC LIMIT 1 OFFSET :o",
        soci::use(offset, "o"), soci::into(cut);
    s.Sql() << "DELETE FROM netbird_peer_homes WHERE seen_at <= :t", soci::use(cut, "t");
    return Ok();
  });
}

Result<bool> AgentStore::Put(const Context& ctx, std::uint64_t host, AgentReport& report) {
  if (db_ == nullptr || host == 0) return false;
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  // Shortens the caller's own report, so that the fingerprint, the stored text and what Collect
  // publishes afterwards cover the same agents.
  if (report.Agents.size() > kMaxReportAgents) report.Agents.resize(kMaxReportAgents);
  std::string hash = Fingerprint(report);
  long long id = static_cast<long long>(host);
  long long at = db::StoredTime(report.At);
  auto written = db_->With([&](Session& s) -> Result<bool> {
    std::string stored_hash;
    long long stored_at = 0;
    soci::indicator ih = soci::i_ok, ia = soci::i_ok;
    // The indicators let a NULL column through, which SOCI would otherwise answer with an
    // exception.
    s.Sql() << "SELECT hash, updated_at FROM netbird_agents WHERE host_id = :h",
        soci::into(stored_hash, ih), soci::into(stored_at, ia), soci::use(id, "h");
    if (s.Sql().got_data()) {
      if (ia != soci::i_ok) stored_at = 0;
      if (at < stored_at) return false;
      // Latency and check times are not part of the fingerprint, so a report that differs in those
      // alone counts as unchanged. With an equal hash, a report 4 minutes newer than the row is
      // dropped and one 5 minutes newer is written.
      if (ih == soci::i_ok && stored_hash == hash &&
          report.At - db::FromStoredTime(stored_at) < kRewriteUnchanged) {
        return false;
      }
    }
    static const std::string kUpsert =
        record::UpsertSQL<ReportRow>(kReports, record::PrimaryKey<ReportRow>());
    record::Write(s, kUpsert, ReportRow{host, EncodeAgentReport(report), hash, report.At});
    return true;
  });
  // Homes follow written reports only, so for an unchanged report their SeenAt moves on with the
  // rewrite, not with each collection.
  if (!written || !*written) return written;
  if (auto st = RememberHomes(ctx, host, report); !st) return Fail(st.error());
  return true;
}

// A missing or too old row is an empty success, whereas a stored text that does not parse is an
// error. All skips such a row instead, so that one machine's row does not hide the others.
Result<std::optional<AgentReport>> AgentStore::Get(const Context& ctx, std::uint64_t host,
                                                   TimePoint now) {
  using Out = std::optional<AgentReport>;
  if (db_ == nullptr) return Out{};
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  long long id = static_cast<long long>(host);
  auto row = db_->With([&](Session& s) -> Result<std::optional<std::pair<std::string, long long>>> {
    std::string data;
    long long at = 0;
    soci::indicator id_ = soci::i_ok, ia = soci::i_ok;
    s.Sql() << "SELECT data, updated_at FROM netbird_agents WHERE host_id = :h",
        soci::into(data, id_), soci::into(at, ia), soci::use(id, "h");
    if (!s.Sql().got_data()) return std::nullopt;
    return std::pair{id_ == soci::i_ok ? data : "", ia == soci::i_ok ? at : 0LL};
  });
  if (!row) return Fail(row.error());
  if (!*row || db::FromStoredTime((*row)->second) < now - kReadWindow) return Out{};
  auto report = ParseAgentReport((*row)->first);
  if (!report) return Fail(report.error());
  return Out{std::move(*report)};
}

Result<std::map<std::uint64_t, AgentReport>> AgentStore::All(const Context& ctx, TimePoint now) {
  using Out = std::map<std::uint64_t, AgentReport>;
  if (db_ == nullptr) return Out{};
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  long long since = db::StoredTime(now - kReadWindow);
  return db_->With([&](Session& s) -> Result<Out> {
    Out out;
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT host_id, data FROM netbird_agents WHERE updated_at >= :t",
         soci::use(since, "t"));
    for (const soci::row& r : rows) {
      long long host = db::Int(r, "host_id");
      auto report = ParseAgentReport(db::Text(r, "data"));
      if (report) out[static_cast<std::uint64_t>(host)] = std::move(*report);
    }
    return out;
  });
}

Status AgentStore::Prune(const Context& ctx, TimePoint now) {
  if (db_ == nullptr) return Ok();
  if (auto st = ctx.Err(); !st) return st;
  long long before = db::StoredTime(now - kKeep);
  auto st = db_->With([&](Session& s) -> Status {
    s.Sql() << "DELETE FROM netbird_agents WHERE updated_at < :t", soci::use(before, "t");
    return Ok();
  });
  if (!st) return st;
  return PruneHomes(ctx, now);
}

std::vector<Agent> AgentFileRuntime::Agents(const Context&) {
  std::ifstream in(path_);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto file = record::FromLenient<AgentFile>(Json::parse(text.str(), nullptr, false));
  auto taken = ParseRFC3339(file.TakenAt);
  if (!taken || std::chrono::system_clock::now() - *taken > kFileStale) return {};
  std::vector<Agent> out;
  for (const auto& item : file.Agents) {
    Agent a;
    if (item.Status.is_object()) {
      auto parsed = ParseAgentStatus(item.Status.dump(), *taken);
      if (parsed) {
        a = std::move(*parsed);
      } else {
        a.Error = "unreadable status: " + parsed.error().Message();
      }
    }
    // These come after the move above, which replaces the whole Agent; set any earlier, they would
    // be lost.
    a.Container = item.Container;
    a.Managed = item.Managed;
    a.HostNetwork = item.HostNetwork;
    a.Runtime = "docker";
    if (!item.Error.empty()) a.Error = item.Error;
    if (a.Version.empty()) {
      const std::string& image = item.Image;
      auto colon = image.rfind(':');
      // A colon starts the tag only when no slash follows it. "mesh/agent:0.30.1" gives "0.30.1",
      // while in "registry:5000/agent" it belongs to the port and the version stays empty.
      if (colon != std::string::npos && image.find('/', colon) == std::string::npos) {
        a.Version = image.substr(colon + 1);
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

AgentFeed::AgentFeed(log::Logger logger, AgentStore& store, AgentRuntime* runtime,
                     std::chrono::nanoseconds every)
    : logger_(std::move(logger)), store_(store), runtime_(runtime), every_(every) {}

// Stops the loop while the other fields still exist: loop_ is declared before mu_ and the state
// after it, so on its own it would be destroyed later than what its callback uses.
AgentFeed::~AgentFeed() { Stop(); }

void AgentFeed::Start() {
  loop_.Start(every_, true,
              [this](const Context& ctx) { Collect(ctx, std::chrono::system_clock::now()); });
}

void AgentFeed::Stop() { loop_.Stop(); }

// A failed Put or Prune is logged and the report is published all the same, so ExtraRelays follows
// the runtime even while the store fails. Without a runtime an empty report is stored.
void AgentFeed::Collect(const Context& ctx, TimePoint now) {
  auto report = std::make_shared<AgentReport>();
  report->At = now;
  if (runtime_ != nullptr) report->Agents = runtime_->Agents(ctx);
  if (auto put = store_.Put(ctx, kLocalHostID, *report); !put) {
    logger_.Debug("netbird agents: store", {{"error", put.error()}});
  }
  if (auto st = store_.Prune(ctx, now); !st) {
    logger_.Debug("netbird agents: prune", {{"error", st.error()}});
  }
  // Taken after Put, which may have shortened the list, and before mu_ is locked, so that the
  // digest does not hold up readers.
  std::string hash = store_.Fingerprint(*report);
  std::lock_guard lock(mu_);
  hash_ = std::move(hash);
  last_ = std::move(report);
}

void AgentFeed::SetManagement(std::function<std::string()> management) {
  std::lock_guard lock(mu_);
  management_ = std::move(management);
}

std::vector<std::string> AgentFeed::ExtraRelays() {
  std::shared_ptr<const AgentReport> last;
  std::function<std::string()> management;
  {
    std::lock_guard lock(mu_);
    last = last_;
    management = management_;
  }
  // The callback runs on a copy and outside mu_, so it can call back into this class without a
  // deadlock. Without a callback no filter applies. An empty address returns early below, because
  // RelayURIs would take it as no filter and list the relays of all agents.
  if (!management) return RelayURIs(last.get(), {});
  std::string address = management();
  if (address.empty()) return {};
  return RelayURIs(last.get(), {address});
}

std::optional<std::string> AgentFeed::Outgoing(const Context& ctx, TimePoint now) {
  int repeats;
  TimePoint sent_at;
  {
    std::lock_guard lock(mu_);
    if (hash_.empty()) return std::nullopt;
    // A changed fingerprint restarts the count at three, even with repeats left over. sent_ starts
    // empty, so the first collected report counts as a change.
    if (hash_ != sent_) {
      sent_ = hash_;
      repeats_ = kChangedRepeats;
    }
    repeats = repeats_;
    sent_at = sent_at_;
  }
  // Read without holding mu_. The hash merely signals a change; the content comes from the store,
  // so nothing goes out while the store has no recent row. Returning here uses up no repeat.
  auto report = store_.Get(ctx, kLocalHostID, now);
  if (!report || !*report) return std::nullopt;
  // While repeats are left the report goes out at once, even an empty one, which tells other nodes
  // that the agents are gone. Afterwards an empty list stays silent and a filled one waits: sent
  // at 12:00:00, it is due again from 12:02:00.
  if (repeats == 0 && ((*report)->Agents.empty() || now - sent_at < kResend)) return std::nullopt;
  (*report)->At = now;
  std::string json = EncodeAgentReport(**report);
  std::lock_guard lock(mu_);
  if (repeats_ > 0) --repeats_;
  sent_at_ = now;
  return json;
}

void AgentFeed::IngestRemote(const Context& ctx, std::uint64_t host, std::string_view raw,
                             TimePoint now) {
  // The local row is Collect's to write; a report from another node must not replace it.
  if (host == 0 || host == kLocalHostID) return;
  auto report = ParseAgentReport(raw);
  if (!report) return;
  // A missing time, or one more than 60 s ahead, becomes now. Were a time one hour ahead stored,
  // Put would turn away the machine's correctly timed reports as older until that hour had passed.
  if (report->At == TimePoint{} || report->At > now + kFutureSlack) report->At = now;
  if (auto put = store_.Put(ctx, host, *report); !put) {
    logger_.Debug("netbird agents: store remote", {{"host_id", host}, {"error", put.error()}});
  }
}

}  // namespace keldra::netbird
