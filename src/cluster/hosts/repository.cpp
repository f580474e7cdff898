/*
 * Keeps the hosts table and the pending changes, and decides which row an incoming report belongs
 * to. Agent reports are matched by MAC, then by name together with machine identity; connector
 * reports by external id, then by MAC; a report that finds no row of its own gets a new one. Row 1
 * stands for this machine and has its own rules: removal by prefix spares it, and it can absorb a
 * duplicate in one transaction. The helpers at the top build and bind statements, and the
 * repository class runs them on sessions leased from the database. MACs are brought to canonical
 * form so that they compare byte for byte.
 */
#include "cluster/hosts/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "cluster/hosts/identity.h"
#include "lib/base/strings.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "lib/record/kept.h"
#include "lib/record/row.h"

namespace keldra::cluster::hosts {

namespace {

using db::Session;

const std::string kSelectHosts = "SELECT " + record::SelectList<Host>() + " FROM hosts";

const std::string kSelectPendingChanges =
    "SELECT " + record::SelectList<HostPendingChange>() + " FROM host_pending_changes";

// A value bound by name. Statements are built from our own table and column names only; every
// value goes through a Param.
struct Param {
  // The name serves both as the placeholder and, in updates, as the column name.
  std::string name;
  std::variant<long long, std::string> value;
};
using Params = std::vector<Param>;

Param BindInt(std::string name, long long v) { return Param{std::move(name), v}; }
Param BindText(std::string name, std::string v) { return Param{std::move(name), std::move(v)}; }
// Times are bound as integers in the database's stored form, so they compare and sort as numbers.
Param BindTime(std::string name, TimePoint t) {
  return BindInt(std::move(name), db::StoredTime(t));
}

// Runs one statement; returns the rows it changed. SOCI failures throw and become errors at the
// lease (Database::With) or at a Guard.
long long Execute(Session& s, const std::string& sql, Params& params) {
  // The statement holds references to the values inside params, not copies, so params must stay
  // alive and unmoved until the statement has run.
  soci::statement st(s.Sql());
  for (Param& p : params) {
    // Visiting picks the binding for whichever type the value holds, integer or text.
    std::visit([&](auto& v) { st.exchange(soci::use(v, p.name)); }, p.value);
  }
  return s.Run(st, sql);
}

// Runs fn and turns a database exception into an error value, for steps whose failure is
// reported with a message of its own.
template <typename F>
Status Guard(F&& fn) {
  try {
    std::forward<F>(fn)();
    return Ok();
  } catch (const std::exception& e) {
    // Lets a caller inside a lease add its own context to the failure, where an exception would
    // leave the lease function at once.
    return Fail(db::TranslateException(e));
  }
}

// Each parameter in `set` becomes an assigned column. Values used only in the WHERE clause must
// therefore be appended after this call; an "id" added too early would end up among the
// assignments.
std::string UpdateSQL(std::string_view table, const Params& set, std::string_view where) {
  std::vector<std::string> names;
  for (const Param& p : set) names.push_back(p.name);
  return db::UpdateSQL(table, names, where);
}

template <typename... Uses>
std::vector<Host> QueryHosts(Session& s, std::string_view clauses, Uses... uses) {
  std::string sql = kSelectHosts + " " + std::string(clauses);
  // The fold applies each binding through SOCI's comma operator, and with no bindings it is just
  // the prepared text. The bindings refer to the caller's variables, which must outlive this call.
  soci::rowset<soci::row> rows = ((s.Sql().prepare << sql), ..., uses);
  std::vector<Host> out;
  for (const soci::row& r : rows) out.push_back(record::ReadRow<Host>(r));
  return out;
}

// The matching row with the lowest id.
template <typename... Uses>
std::optional<Host> FirstHost(Session& s, std::string_view where, Uses... uses) {
  // The ordering is appended here, so the condition passed in must not bring an ORDER BY or LIMIT
  // of its own.
  auto hosts = QueryHosts(s, std::string(where) + " ORDER BY id LIMIT 1", uses...);
  if (hosts.empty()) return std::nullopt;
  return std::move(hosts.front());
}

// Read on every metric request (which host it is about): kept prepared on its connection.
const std::string kSelectHostByID = kSelectHosts + " WHERE id = :id";

std::optional<Host> HostByID(Session& s, HostID id) {
  // Goes through the kept statement instead of FirstHost, so the text must stay the same for each
  // call and the id must travel as a parameter.
  return record::FirstKept<Host>(s, kSelectHostByID, {{":id", static_cast<long long>(id)}});
}

// Runs a statement that yields a single number. InsertHost also uses it to run a sequence update
// for its effect and ignores the number.
template <typename... Uses>
long long Count(Session& s, const std::string& sql, Uses... uses) {
  long long n = 0;
  ((s.Sql() << sql), ..., uses), soci::into(n);
  return n;
}

// Whether a row other than the given one (0: any row) holds the MAC, compared byte for byte.
bool MacOwnedByOther(Session& s, const std::string& mac, HostID id) {
  // A missing MAC never counts as taken, so several rows may be without one. The comparison is
  // exact, so callers pass the canonical form.
  if (mac.empty()) return false;
  long long ignore = static_cast<long long>(id);
  return Count(s, "SELECT count(*) FROM hosts WHERE mac_address = :mac AND id <> :id",
               soci::use(mac, "mac"), soci::use(ignore, "id")) > 0;
}

// The wanted name, or "name [suffix]" when another row carries it. Names stay non-unique: the
// suffixed name is not tested again.
std::string ResolveFreeName(Session& s, const std::string& name, HostID ignore_id,
                            std::string_view suffix) {
  long long ignore = static_cast<long long>(ignore_id);
  long long n = Count(s, "SELECT count(*) FROM hosts WHERE name = :name AND id <> :id",
                      soci::use(name, "name"), soci::use(ignore, "id"));
  // With "web" taken and suffix "a1b2" the result is "web [a1b2]". With a blank suffix the wanted
  // name is returned even though it is taken, since there is nothing to tell the two apart by.
  if (n == 0 || strings::Trim(suffix).empty()) return name;
  return fmt::format("{} [{}]", name, suffix);
}

// MACs are stored in their canonical form only.
void CanonicalizeMACs(Host& h) {
  h.MacAddress = CanonicalMAC(h.MacAddress);
  h.ParentMAC = CanonicalMAC(h.ParentMAC);
}

// Every stored column, the id only when given.
void InsertHost(Session& s, Host& h, bool with_id) {
  CanonicalizeMACs(h);
  const unsigned skip = with_id ? 0 : record::kAutoIncrement;
  long long id = 0;
  record::Write(s, record::InsertSQL<Host>(Host::TableName(), skip) + " RETURNING id", h, skip,
                &id);
  // The id comes back from RETURNING in both cases, so the caller's host carries its real id after
  // a numbered insert too.
  h.ID = static_cast<HostID>(id);
  // For a sequence that was never used the last value is NULL and counts as 0: a highest id of 1
  // passes the test, the sequence is set to 1 and the next insert gets 2. With the sequence at 7
  // and a highest id of 5 the WHERE leaves no row, so setval is not called.
  if (with_id && s.IsPostgres()) {
    // An explicit id does not move PostgreSQL's sequence; without this the next numbered insert
    // would collide with row 1. Only ever moves the sequence forward.
    Count(s,
          "SELECT count(*) FROM (SELECT setval(pg_get_serial_sequence('hosts', 'id'), m) FROM "
          "(SELECT MAX(id) AS m FROM hosts) AS ids WHERE m > "
          "COALESCE(pg_sequence_last_value(CAST(pg_get_serial_sequence('hosts', 'id') AS "
          "regclass)), 0)) AS moved");
  }
}

// Writes every stored column of the row.
void SaveHost(Session& s, Host& h) {
  // All columns are written back, so the host passed in must be a complete row that was read
  // before, not a partly filled one.
  CanonicalizeMACs(h);
  static const std::string sql = record::UpdateSQL<Host>(Host::TableName(), "id = :id");
  record::Write(s, sql, h);
}

HostPendingChange ReadPendingChange(const soci::row& r) {
  auto c = record::ReadRow<HostPendingChange>(r);
  // The field changes are stored encoded; they are decoded here so that readers of a pending
  // change find them ready in FieldChanges.
  c.DecodeFieldChanges();
  return c;
}

template <typename... Uses>
std::vector<HostPendingChange> QueryPendingChanges(Session& s, std::string_view clauses,
                                                   Uses... uses) {
  std::string sql = kSelectPendingChanges + " " + std::string(clauses);
  soci::rowset<soci::row> rows = ((s.Sql().prepare << sql), ..., uses);
  std::vector<HostPendingChange> out;
  for (const soci::row& r : rows) out.push_back(ReadPendingChange(r));
  return out;
}

// Separates three outcomes: a database error is passed on, an empty result becomes the
// record-not-found error, and a row is moved out. Callers can thus tell "no such host" from a
// failed query.
Result<Host> FoundOrNotFound(Result<std::optional<Host>> found) {
  if (!found) return Fail(found.error());
  if (!*found) return Fail(db::kErrRecordNotFound);
  return std::move(**found);
}

// The facts a connector knows; the virtualisation facts and hardware identity are the agent's.
void CopyConnectorFacts(Host& h, const HostInfo& info) {
  h.IPv4 = info.IPv4;
  h.OS = info.OS;
  h.Platform = info.Platform;
  h.PlatformFamily = info.PlatformFamily;
  h.PlatformVersion = info.PlatformVersion;
  h.KernelVersion = info.KernelVersion;
}

// The operating-system facts that an agent reports, empty values included.
void CopyAgentFacts(Host& h, const HostInfo& info) {
  // An agent's facts are a superset of a connector's. A field added to the connector's copy is
  // therefore also overwritten by each agent report.
  CopyConnectorFacts(h, info);
  h.VirtualizationSystem = info.VirtualizationSystem;
  h.VirtualizationRole = info.VirtualizationRole;
  h.SystemHostID = info.HostID;
  h.HardwareUUID = info.HardwareUUID;
}

void CopyConnectorLink(Host& h, const ConnectorHostInfo& info) {
  h.HostType = info.HostType;
  h.ParentMAC = info.ParentMAC;
  h.ExternalID = info.ExternalID;
  h.GuestStatus = info.GuestStatus;
  h.OriginCluster = info.OriginCluster;
}

// An agent's report refreshes everything but the name and MAC, which the callers decide.
void ApplyAgentReport(Host& h, const HostInfo& info, TimePoint now) {
  // Empty values overwrite too, so a fact the agent stops reporting is cleared rather than kept.
  // Source and boot time are the exceptions: they are merged with what the row already holds.
  CopyAgentFacts(h, info);
  h.OriginCluster = info.OriginCluster;
  h.Source = MergeSource(h.Source, kSourceAgent);
  h.BootTime = ApplyBootTime(h.BootTime, info.BootTime);
  h.LastSeen = now;
  h.UpdatedAt = now;
}

bool IsContextError(const Error& err) {
  return err.Is(kErrCanceled) || err.Is(kErrDeadlineExceeded);
}

// The caller running out of time after the host row is gone still counts as a removal: the rows
// left behind name no host, and the retention sweep removes them later.
Status PurgeErr(Status st) {
  // Only cancellation and deadline errors are swallowed; a real database failure still reaches the
  // caller.
  if (st || IsContextError(st.error())) return Ok();
  return st;
}

// Removes the rows of the duplicate that would collide with row 1's own rows on the table's
// primary key (two samples of one host at one time), so that the move of the rest cannot fail.
// Row 1's rows win.
void DropCollidingRows(Session& s, std::string_view table, long long from, long long to) {
  auto columns = db::Columns(s, table);
  // Thrown rather than returned because the merge runs this inside a Guard, which turns it back
  // into an error value.
  if (!columns) throw soci::soci_error(columns.error().Message());
  std::vector<db::ColumnInfo> key;
  bool keyed_by_host = false;
  for (const db::ColumnInfo& c : *columns) {
    // A pk of 0 marks a column outside the primary key. Such columns play no part in a collision.
    if (c.pk == 0) continue;
    if (c.name == "host_id") {
      keyed_by_host = true;
    } else {
      key.push_back(c);
    }
  }
  // If host_id is not in the primary key, changing it cannot produce a duplicate key, and there is
  // nothing to delete.
  if (!keyed_by_host || key.empty()) return;
  std::string t = db::Quote(table);
  std::string sql = "DELETE FROM " + t + " WHERE host_id = :from AND EXISTS (SELECT 1 FROM " + t +
                    " AS kept WHERE kept.host_id = :to";
  // Requires equality on each remaining key column, so only a row whose full key already exists
  // under the target host is deleted.
  for (const db::ColumnInfo& c : key) {
    sql += " AND kept." + db::Quote(c.name) + " = " + t + "." + db::Quote(c.name);
  }
  sql += ")";
  Params params{BindInt("from", from), BindInt("to", to)};
  Execute(s, sql, params);
}

// Implements the repository on leased sessions. Most methods take one lease or several in a row,
// so another writer can get in between two steps; only the merge into row 1 runs as a transaction.
// The database and a given clock are held by reference and pointer, and must outlive this object.
class HostRepository final : public Repository {
 public:
  HostRepository(db::Database& db, RepositoryOptions options)
      : db_(db),
        clock_(options.clock != nullptr ? options.clock : &SystemClock()),
        on_purge_batch_(std::move(options.on_purge_batch)),
        host_owned_(std::move(options.host_owned)) {}

  void SetLocalClusterID(std::string_view cluster_id) override {
    // Exclusive, because upserts on other threads read the id through IsRemoteOrigin under the
    // shared lock.
    std::unique_lock lock(cluster_mu_);
    local_cluster_id_ = std::string(cluster_id);
  }

  // Lookups.

  Result<Host> GetHostByID(const Context&, HostID host_id) override {
    return FoundOrNotFound(
        db_.With([&](Session& s) -> Result<std::optional<Host>> { return HostByID(s, host_id); }));
  }

  Result<Host> GetHostByMacAddress(const Context&, std::string_view mac) override {
    // Stored MACs are canonical, so the argument must be converted too, or a differently written
    // form of the same MAC would not be found.
    std::string key = CanonicalMAC(mac);
    return FoundOrNotFound(db_.With([&](Session& s) -> Result<std::optional<Host>> {
      return FirstHost(s, "WHERE mac_address = :mac", soci::use(key, "mac"));
    }));
  }

  Result<Host> GetHostByExternalID(const Context&, std::string_view external_id) override {
    // Unlinking sets external ids to the empty string, so an empty key would match some unrelated
    // unlinked host. The other lookups by optional values refuse empty keys in the same way.
    if (external_id.empty()) return Fail(db::kErrRecordNotFound);
    std::string key(external_id);
    return FoundOrNotFound(db_.With([&](Session& s) -> Result<std::optional<Host>> {
      return FirstHost(s, "WHERE external_id = :ext", soci::use(key, "ext"));
    }));
  }

  Result<Host> GetHostByOriginAndName(const Context&, std::string_view origin_cluster,
                                      std::string_view name) override {
    if (origin_cluster.empty() || name.empty()) return Fail(db::kErrRecordNotFound);
    std::string origin(origin_cluster), key(name);
    return FoundOrNotFound(db_.With([&](Session& s) -> Result<std::optional<Host>> {
      return FirstHost(s, "WHERE origin_cluster = :origin AND name = :name",
                       soci::use(origin, "origin"), soci::use(key, "name"));
    }));
  }

  Result<Host> GetHostByHardwareUUID(const Context&, std::string_view hardware_uuid) override {
    if (hardware_uuid.empty()) return Fail(db::kErrRecordNotFound);
    std::string key(hardware_uuid);
    return FoundOrNotFound(db_.With([&](Session& s) -> Result<std::optional<Host>> {
      return FirstHost(s, "WHERE hardware_uuid = :uuid", soci::use(key, "uuid"));
    }));
  }

  // Finds a host that an agent has reported and that no connector has claimed yet. An empty
  // external id and a NULL one both count as unlinked, and rows known from a connector alone are
  // left out.
  Result<Host> GetUnlinkedAgentHostByName(const Context&, std::string_view name) override {
    if (name.empty()) return Fail(db::kErrRecordNotFound);
    std::string key(name), source(kSourceConnector);
    return FoundOrNotFound(db_.With([&](Session& s) -> Result<std::optional<Host>> {
      return FirstHost(s,
                       "WHERE name = :name AND source <> :source AND (external_id = '' OR "
                       "external_id IS NULL)",
                       soci::use(key, "name"), soci::use(source, "source"));
    }));
  }

  Result<std::vector<Host>> FindConnectorOnlyHostsByExternalIDSuffix(
      const Context&, std::string_view suffix) override {
    // An empty suffix would make the pattern a bare "%", matching every connector row.
    if (suffix.empty()) return std::vector<Host>{};
    // Escaping makes % and _ in the suffix literal. Without it the suffix "vm_1" would also match
    // an id ending in "vmx1".
    std::string pattern = "%" + db::EscapeLike(suffix), source(kSourceConnector);
    return db_.With([&](Session& s) -> Result<std::vector<Host>> {
      return QueryHosts(s,
                        "WHERE source = :source AND external_id LIKE :pattern ESCAPE '\\' "
                        "ORDER BY id",
                        soci::use(source, "source"), soci::use(pattern, "pattern"));
    });
  }

  Result<std::vector<Host>> FindConnectorOnlyHostsByExternalIDPrefix(
      const Context&, std::string_view prefix) override {
    // As with the suffix, an empty prefix would select each connector row, and the result can feed
    // deletions.
    if (prefix.empty()) return std::vector<Host>{};
    return ConnectorOnlyByPrefix(prefix);
  }

  Result<std::vector<Host>> GetAllHosts(const Context&) override {
    return db_.With([&](Session& s) -> Result<std::vector<Host>> {
      // Row 1 is put first explicitly, and the rest follow in id order, so the listing has a
      // stable order on each call.
      return QueryHosts(s, "ORDER BY CASE WHEN id = 1 THEN 0 ELSE 1 END, id ASC");
    });
  }

  // Small updates.

  Status UpdateLastSeen(const Context&, HostID host_id) override {
    TimePoint now = Now();
    Params params{BindTime("last_seen", now), BindTime("updated_at", now)};
    return UpdateByID(host_id, std::move(params));
  }

  Status UpdateLastSeenAndAgentSession(const Context&, HostID host_id, TimePoint seen,
                                       std::optional<TimePoint> session_started_at) override {
    Params params{BindTime("last_seen", seen), BindTime("updated_at", seen)};
    // Without a session start the column is left out of the statement, so the stored start stays
    // as it was instead of being cleared.
    if (session_started_at) {
      params.push_back(BindTime("agent_session_started_at", *session_started_at));
    }
    return UpdateByID(host_id, std::move(params));
  }

  Status UpdateHostLabelsFromAgentPush(const Context&, HostID host_id, std::string_view name,
                                       std::string_view ipv4) override {
    // Labels pushed for this machine never change row 1.
    if (host_id == kLocalHostID) return Ok();
    Params params;
    // A blank label means "not given", not "clear it". A push with a blank name and a filled
    // address changes the address alone.
    if (auto n = strings::Trim(name); !n.empty())
      params.push_back(BindText("name", std::string(n)));
    if (auto a = strings::Trim(ipv4); !a.empty())
      params.push_back(BindText("ipv4", std::string(a)));
    // With nothing to change the row is not written at all, so updated_at does not move.
    if (params.empty()) return Ok();
    params.push_back(BindTime("updated_at", Now()));
    return UpdateByID(host_id, std::move(params));
  }

  Status UpdateDashboardURL(const Context&, HostID host_id, std::string_view url) override {
    Params params{BindText("dashboard_url", std::string(url)), BindTime("updated_at", Now())};
    // The condition makes a repeated URL a statement that matches no row, so updated_at moves only
    // on a real change. The NULL test is needed because a comparison with NULL is never true in
    // SQL.
    std::string sql =
        UpdateSQL(Host::TableName(), params,
                  "id = :id AND (dashboard_url IS NULL OR dashboard_url <> :current_url)");
    // Added after the SQL was built, since these two belong to the condition. The URL is bound a
    // second time under its own name because it appears in both the assignment and the condition.
    params.push_back(BindInt("id", static_cast<long long>(host_id)));
    params.push_back(BindText("current_url", std::string(url)));
    return db_.With([&](Session& s) -> Status {
      Execute(s, sql, params);
      return Ok();
    });
  }

  // Removal.

  Status UnlinkConnectorHosts(const Context& ctx, std::string_view external_id_prefix,
                              bool remove_hosts) override {
    // An empty prefix would match any host with an external id and unlink them all.
    if (external_id_prefix.empty()) return Ok();
    if (remove_hosts) {
      // Hosts known only from the connector are deleted one by one with their data. The first
      // failure ends the call, before any link is cleared.
      auto rows = ConnectorOnlyByPrefix(external_id_prefix);
      if (!rows) return Fail(rows.error());
      for (const Host& h : *rows) {
        if (auto st = DeleteHostCascade(ctx, h.ID); !st) return st;
      }
    }
    // What still matches after the optional removal keeps its row and loses its link: hosts that
    // an agent reports too, and row 1. A source of "connector" alone stays as it is, and any other
    // becomes the agent's.
    std::string pattern = db::EscapeLike(external_id_prefix) + "%";
    Params params{BindText("connector_word", std::string(kSourceConnector)),
                  BindText("connector_kept", std::string(kSourceConnector)),
                  BindText("agent_word", std::string(kSourceAgent)), BindTime("updated_at", Now()),
                  BindText("pattern", pattern)};
    return db_.With([&](Session& s) -> Status {
      Execute(s,
              "UPDATE hosts SET host_type = '', parent_mac = '', external_id = '', "
              "guest_status = '', source = CASE WHEN source = :connector_word THEN "
              ":connector_kept ELSE :agent_word END, updated_at = :updated_at WHERE external_id "
              "LIKE :pattern ESCAPE '\\'",
              params);
      return Ok();
    });
  }

  // The order matters. Pending changes are tied to the host by MAC, which can only be read while
  // the hosts row exists; then the row goes, which takes the host out of listings; the owned
  // tables, which may be large, come last. The steps are separate leases, so a failure leaves the
  // earlier ones done.
  Status DeleteHostCascade(const Context& ctx, HostID host_id) override {
    long long id = static_cast<long long>(host_id);

    auto pending = db_.With([&](Session& s) -> Status {
      auto exists = db::TableExists(s, HostPendingChange::TableName());
      if (!exists) return Fail(exists.error());
      // Without the table there are no changes to delete, and the removal continues with the hosts
      // row.
      if (!*exists) return Ok();
      std::string mac;
      // SOCI throws when it fetches a NULL into a value without an indicator, and the MAC may be
      // NULL.
      soci::indicator ind = soci::i_null;
      bool read = Guard([&] {
                    s.Sql() << "SELECT mac_address FROM hosts WHERE id = :id", soci::use(id, "id"),
                        soci::into(mac, ind);
                  }).has_value();
      // Without the MAC there is nothing to match the changes by; the host's removal goes on.
      if (!read || ind != soci::i_ok || mac.empty()) return Ok();
      // Pending changes are stored under the canonical MAC, so the host's value is converted
      // before matching.
      Params params{BindText("host_mac", CanonicalMAC(mac))};
      Execute(s, "DELETE FROM host_pending_changes WHERE host_mac = :host_mac", params);
      return Ok();
    });
    if (!pending) {
      // Nothing but pending changes can have been touched here, so the host is still listed and
      // the caller can repeat the call.
      return Fail(
          Wrap(fmt::format("cascade delete host {} (pending changes)", host_id), pending.error()));
    }

    auto row = db_.With([&](Session& s) -> Status {
      Params params{BindInt("id", id)};
      Execute(s, "DELETE FROM hosts WHERE id = :id", params);
      return Ok();
    });
    if (!row) {
      return Fail(Wrap(fmt::format("cascade delete host {} (hosts row)", host_id), row.error()));
    }

    // From here on the host has left every listing; what remains is its samples.
    bool stop = false;
    // The flag is needed because PurgeErr can turn a failure into success. If the deadline passes
    // during the second of three tables, the result is Ok but `stop` is true, so the method
    // returns success without starting on the third.
    auto step = [&](Status st) -> Status {
      if (!st) {
        stop = true;
        return PurgeErr(std::move(st));
      }
      return Ok();
    };
    // Each table names its own way of purging: tables marked for batches are deleted in slices,
    // the others in one statement.
    for (const HostOwnedTable& table : host_owned_) {
      Status purged = table.rows.purge_in_batches ? PurgeInBatches(ctx, host_id, table.name)
                                                  : PurgeWhole(host_id, table.name);
      if (auto st = step(std::move(purged)); stop) return st;
    }
    return Ok();
  }

  // Upserts.

  Result<Host> UpsertLocalHost(const Context& ctx, const HostInfo& incoming) override {
    HostInfo info = incoming;
    info.MacAddress = CanonicalMAC(info.MacAddress);
    TimePoint now = Now();

    auto row1 = db_.With(
        [&](Session& s) -> Result<std::optional<Host>> { return HostByID(s, kLocalHostID); });
    if (!row1) return Fail(row1.error());

    if (!*row1) {
      // Must come before the insert, so that a row which recorded this machine under another id no
      // longer holds its MAC.
      if (auto st = ReclaimDuplicateLocalRows(ctx, info); !st) return Fail(st.error());
      Host h;
      h.ID = kLocalHostID;
      h.Name = info.Name;
      h.MacAddress = info.MacAddress;
      CopyAgentFacts(h, info);
      h.BootTime = info.BootTime;
      h.Source = std::string(kSourceAgent);
      h.LastSeen = h.CreatedAt = h.UpdatedAt = now;
      return db_.With([&](Session& s) -> Result<Host> {
        // The id is given explicitly, because this machine must be row 1 whatever the numbering
        // has reached.
        InsertHost(s, h, true);
        return h;
      });
    }

    auto refresh = [&](Host& h) {
      // The incoming origin is ignored: row 1 keeps the origin it has.
      std::string origin = h.OriginCluster;
      h.Name = info.Name;
      ApplyAgentReport(h, info, now);
      // ApplyAgentReport has just overwritten the origin with the incoming one, so the saved value
      // is put back after it.
      h.OriginCluster = std::move(origin);
    };

    // Decides between a plain save and the merge. An empty MAC is never owned by another row, so
    // it takes the plain way.
    auto owned = db_.With([&](Session& s) -> Result<bool> {
      return MacOwnedByOther(s, info.MacAddress, kLocalHostID);
    });
    if (!owned) return Fail(owned.error());
    if (!*owned) {
      Host h = **row1;
      h.MacAddress = info.MacAddress;
      refresh(h);
      return db_.With([&](Session& s) -> Result<Host> {
        SaveHost(s, h);
        return h;
      });
    }

    // Another row holds this machine's MAC. Absorbing it moves samples between hosts, so the
    // whole merge and the save of row 1 commit together or not at all.
    return db_.InTransaction([&](Session& s) -> Result<Host> {
      // Read again inside the transaction, because the copy fetched above may have changed or gone
      // since then.
      auto current = HostByID(s, kLocalHostID);
      if (!current) return Fail(db::kErrRecordNotFound);
      Host h = *current;
      auto merged = AbsorbSelfDuplicate(s, h, info);
      if (!merged) return Fail(merged.error());
      // When the holder turned out to be a different machine nothing was merged. Row 1 then keeps
      // its old MAC, so that two rows do not claim the same one, while its other facts are still
      // refreshed.
      if (*merged) h.MacAddress = info.MacAddress;
      // Runs after the merge so that the agent's fresh facts are laid over the absorbed link and
      // the combined source.
      refresh(h);
      SaveHost(s, h);
      return h;
    });
  }

  // Tries the rows from the strongest match to the weakest: the same MAC, then the same name with
  // the same identity, then row 1, and at last a new row. The first match ends the search. Rows
  // other than row 1 are tried first, because row 1 is only recognised here and never rewritten.
  Result<Host> UpsertHost(const Context&, const HostInfo& incoming) override {
    HostInfo info = incoming;
    info.MacAddress = CanonicalMAC(info.MacAddress);
    TimePoint now = Now();
    long long local = static_cast<long long>(kLocalHostID);

    return db_.With([&](Session& s) -> Result<Host> {
      if (auto holder = FirstHost(s, "WHERE id <> :local AND mac_address = :mac",
                                  soci::use(local, "local"), soci::use(info.MacAddress, "mac"))) {
        Host h = *holder;
        // The MAC already identifies the row, so a renamed machine keeps its id and samples and
        // just takes the new name.
        h.Name = info.Name;
        ApplyAgentReport(h, info, now);
        SaveHost(s, h);
        return h;
      }

      auto named = FirstHost(s, "WHERE id <> :local AND name = :name", soci::use(local, "local"),
                             soci::use(info.Name, "name"));
      // A name alone proves nothing, since names are not unique. Only matching identity lets a
      // machine with a new network adapter keep its row.
      if (named && IsSameMachine(info, *named)) {
        Host h = *named;
        // The lookup by MAC skipped row 1, which may still hold this one. In that case the row
        // keeps its old MAC and the rest of the report is applied.
        if (!MacOwnedByOther(s, info.MacAddress, h.ID)) h.MacAddress = info.MacAddress;
        ApplyAgentReport(h, info, now);
        SaveHost(s, h);
        return h;
      }

      // Either the MAC or the name is enough to bring row 1 into question; the test below then
      // decides whether the report is about it.
      auto row1 = FirstHost(s, "WHERE id = :local AND (mac_address = :mac OR name = :name)",
                            soci::use(local, "local"), soci::use(info.MacAddress, "mac"),
                            soci::use(info.Name, "name"));
      // This node's own upsert comes back through the log: recognised, nothing written. Only
      // two different machines, both with identity, that share row 1's MAC or name go on.
      if (row1 && (IsSameMachine(info, *row1) || !HasIdentity(info) || !HasIdentity(*row1))) {
        return *row1;
      }

      Host h;
      // Id 0 ignores no row, so row 1 counts as well: a machine that shares its name is stored
      // with the tail of its own MAC in brackets.
      h.Name = ResolveFreeName(s, info.Name, 0, MACTail(info.MacAddress));
      // Cloned machines can carry the same MAC. The second one gets a synthetic MAC, so the first
      // keeps the real one and both have a row.
      h.MacAddress =
          MacOwnedByOther(s, info.MacAddress, 0) ? AgentSyntheticMAC(info) : info.MacAddress;
      CopyAgentFacts(h, info);
      h.OriginCluster = info.OriginCluster;
      h.BootTime = info.BootTime;
      h.Source = std::string(kSourceAgent);
      h.LastSeen = h.CreatedAt = h.UpdatedAt = now;
      InsertHost(s, h, false);
      return h;
    });
  }

  // Finds the reported machine's row, settles how it relates to row 1, and then takes one of three
  // ways: insert a new row, rewrite a row that only connectors know, or add just the link to a row
  // that an agent maintains.
  Result<Host> UpsertConnectorHost(const Context& ctx, const ConnectorHostInfo& incoming) override {
    ConnectorHostInfo info = incoming;
    info.MacAddress = CanonicalMAC(info.MacAddress);
    info.ParentMAC = CanonicalMAC(info.ParentMAC);
    TimePoint now = Now();

    auto found = db_.With([&](Session& s) -> Result<std::optional<Host>> {
      // The extra condition keeps a report without an external id from matching hosts that have
      // none.
      auto byExternal = FirstHost(s, "WHERE external_id = :ext AND external_id <> ''",
                                  soci::use(info.ExternalID, "ext"));
      // The external id wins over the MAC, so a guest whose adapter was replaced is still found.
      // The MAC is tried only when that lookup failed and a MAC was reported.
      if (byExternal || info.MacAddress.empty()) return byExternal;
      return FirstHost(s, "WHERE mac_address = :mac", soci::use(info.MacAddress, "mac"));
    });
    if (!found) return Fail(found.error());
    std::optional<Host> row = std::move(*found);

    bool remote = IsRemoteOrigin(info.OriginCluster);
    if (row && row->ID == kLocalHostID && remote) {
      // Another cluster never rewrites row 1; if it claims row 1's connector link, the link goes.
      if (!row->ExternalID.empty() && row->ExternalID == info.ExternalID) {
        Params params{BindText("host_type", ""),
                      BindText("parent_mac", ""),
                      BindText("external_id", ""),
                      BindText("guest_status", ""),
                      BindText("source", std::string(kSourceAgent)),
                      BindTime("updated_at", now)};
        if (auto st = UpdateByID(kLocalHostID, std::move(params)); !st) return Fail(st.error());
      }
      // Treated as not found from here on, so the remote machine gets a row of its own. If it
      // shares row 1's MAC, that MAC counts as taken below and a synthetic one is used.
      row.reset();
    }
    if (row && row->ID != kLocalHostID && !remote) {
      // A local connector may have listed this machine under a separate row before it was
      // recognised as row 1. When the hardware identity agrees, that row is deleted with its data
      // and the report goes on against row 1.
      auto local = LocalRowForSameMachine(*row);
      if (!local) return Fail(local.error());
      if (*local) {
        if (auto st = DeleteHostCascade(ctx, row->ID); !st) return Fail(st.error());
        row = std::move(*local);
      }
    }

    // The name suffix comes from the external id here, not from the MAC as for agents, since a
    // connector may report no MAC.
    std::string suffix = ExternalIDSuffix(info.ExternalID);
    if (!row) {
      return db_.With([&](Session& s) -> Result<Host> {
        Host h;
        h.Name = ResolveFreeName(s, info.Name, 0, suffix);
        // A missing MAC and one held by another row are handled alike: the row gets one derived
        // from its origin, external id and name.
        bool usable = !info.MacAddress.empty() && !MacOwnedByOther(s, info.MacAddress, 0);
        h.MacAddress = usable
                           ? info.MacAddress
                           : ConnectorSyntheticMAC(info.OriginCluster, info.ExternalID, info.Name);
        CopyConnectorFacts(h, info);
        CopyConnectorLink(h, info);
        h.BootTime = info.BootTime;
        h.Source = std::string(kSourceConnector);
        h.CreatedAt = h.UpdatedAt = now;
        // A guest that is not running has not been seen, so it starts with the default time
        // instead of the time of the report.
        h.LastSeen = IsAliveGuestStatus(info.GuestStatus) ? now : TimePoint{};
        InsertHost(s, h, false);
        return h;
      });
    }

    if (IsConnectorOnly(*row)) {
      return db_.With([&](Session& s) -> Result<Host> {
        Host h = *row;
        // The row's own id is ignored, so a host that keeps its name does not collide with itself
        // and gain a suffix.
        h.Name = ResolveFreeName(s, info.Name, h.ID, suffix);
        CopyConnectorLink(h, info);
        h.Source = std::string(kSourceConnector);
        // A real adapter MAC is never replaced by a malformed one; a malformed stored MAC gives
        // way to anything non-empty.
        if (!MacOwnedByOther(s, info.MacAddress, h.ID) && !info.MacAddress.empty() &&
            (IsWellFormedMAC(info.MacAddress) || !IsWellFormedMAC(h.MacAddress))) {
          h.MacAddress = info.MacAddress;
        }
        CopyConnectorFacts(h, info);
        h.BootTime = ApplyBootTime(h.BootTime, info.BootTime);
        h.UpdatedAt = now;
        // UpdatedAt moves with each report, but LastSeen only while the guest is alive. A stopped
        // guest thus keeps the time it was last seen running.
        if (IsAliveGuestStatus(info.GuestStatus)) h.LastSeen = now;
        SaveHost(s, h);
        return h;
      });
    }

    // An agent reports this machine too: the connector adds only its link.
    Params params{BindText("host_type", info.HostType),
                  BindText("parent_mac", info.ParentMAC),
                  BindText("external_id", info.ExternalID),
                  BindText("guest_status", info.GuestStatus),
                  BindText("origin_cluster", info.OriginCluster),
                  BindText("source", MergeSource(row->Source, kSourceConnector)),
                  BindTime("updated_at", now)};
    // Updates named columns instead of saving the whole row, so facts that the agent writes
    // between the read above and this statement are not overwritten.
    if (auto st = UpdateByID(row->ID, std::move(params)); !st) return Fail(st.error());
    return std::move(*row);
  }

  // Pending changes.

  Status UpsertPendingChange(const Context&, const HostPendingChange& change) override {
    // The change id is what later lookups, updates and deletions go by; a row without one could
    // not be addressed.
    if (change.ChangeID.empty()) return Failf("pending change requires a change_id");
    HostPendingChange row = change;
    row.HostMAC = CanonicalMAC(change.HostMAC);
    // Both times are set for the insert. On an update the creation time is left out through the
    // insert-only flag.
    row.CreatedAt = row.UpdatedAt = Now();
    static const std::string insert =
        record::InsertSQL<HostPendingChange>(HostPendingChange::TableName());
    // A known change keeps its id, change id and creation time.
    static const std::string update =
        record::UpdateSQL<HostPendingChange>(HostPendingChange::TableName(), "change_id = :id");
    return db_.With([&](Session& s) -> Status {
      std::string id = change.ChangeID;
      // Decides between update and insert by change id, so sending the same change again refreshes
      // its row instead of adding a second.
      long long n = Count(s, "SELECT count(*) FROM host_pending_changes WHERE change_id = :id",
                          soci::use(id, "id"));
      if (n > 0) {
        // The row's own id is skipped as auto-increment, which leaves the placeholder ":id" free
        // for the change id bound here.
        record::Write(s, update, row, record::kAutoIncrement | record::kInsertOnly, nullptr,
                      soci::use(id, "id"));
      } else {
        record::Write(s, insert, row, record::kAutoIncrement);
      }
      return Ok();
    });
  }

  Result<HostPendingChange> GetPendingChange(const Context&, std::string_view change_id) override {
    std::string id(change_id);
    auto found = db_.With([&](Session& s) -> Result<std::vector<HostPendingChange>> {
      return QueryPendingChanges(s, "WHERE change_id = :id ORDER BY id LIMIT 1",
                                 soci::use(id, "id"));
    });
    if (!found) return Fail(found.error());
    if (found->empty()) return Fail(db::kErrRecordNotFound);
    return std::move(found->front());
  }

  Result<std::vector<HostPendingChange>> ListPendingChanges(const Context&) override {
    return db_.With([&](Session& s) -> Result<std::vector<HostPendingChange>> {
      return QueryPendingChanges(s, "ORDER BY created_at ASC, id ASC");
    });
  }

  Status DeletePendingChange(const Context&, std::string_view change_id) override {
    // Deleting nothing is a success, and so is deleting an id that matches no row, so the call can
    // be repeated.
    if (change_id.empty()) return Ok();
    Params params{BindText("change_id", std::string(change_id))};
    return db_.With([&](Session& s) -> Status {
      Execute(s, "DELETE FROM host_pending_changes WHERE change_id = :change_id", params);
      return Ok();
    });
  }

  // Carries out a stored change on the host with its MAC and then deletes it. A change that is
  // already gone counts as applied, so a second call does no harm.
  Status ApplyPendingChange(const Context& ctx, std::string_view change_id) override {
    auto change = GetPendingChange(ctx, change_id);
    if (!change) {
      if (change.error().Is(db::kErrRecordNotFound)) return Ok();
      return Fail(change.error());
    }
    auto host = GetHostByMacAddress(ctx, change->HostMAC);
    // Only a failed lookup ends the call. If the host no longer exists, the change has nothing to
    // act on and is just deleted below.
    if (!host && !host.error().Is(db::kErrRecordNotFound)) return Fail(host.error());
    if (host) {
      auto applied = db_.With([&](Session& s) -> Status {
        Params set;
        // A column may appear only once in the assignments, so a later change replaces an earlier
        // one for the same column: with new names "a" and then "b", only "b" is written.
        auto put = [&](Param p) {
          std::erase_if(set, [&](const Param& q) { return q.name == p.name; });
          set.push_back(std::move(p));
        };
        for (const PendingFieldChange& fc :
             change->FieldChanges.value_or(std::vector<PendingFieldChange>{})) {
          // An empty new value is read as "no change". Fields other than the two handled here are
          // passed over as well.
          if (fc.New.empty()) continue;
          if (fc.Field == "name") {
            std::string suffix = ExternalIDSuffix(host->ExternalID);
            // A host without a connector link has no external id to take a suffix from, so the
            // tail of its MAC distinguishes it instead.
            if (suffix.empty()) suffix = MACTail(host->MacAddress);
            put(BindText("name", ResolveFreeName(s, fc.New, host->ID, suffix)));
          } else if (fc.Field == "mac_address") {
            // A MAC that another row took in the meantime is skipped; the rest still applies.
            std::string mac = CanonicalMAC(fc.New);
            if (!MacOwnedByOther(s, mac, host->ID)) put(BindText("mac_address", mac));
          }
        }
        // Every field may have been skipped. The row is then left untouched, without even a new
        // updated_at, and the change is still deleted.
        if (set.empty()) return Ok();
        set.push_back(BindTime("updated_at", Now()));
        std::string sql = UpdateSQL(Host::TableName(), set, "id = :id");
        set.push_back(BindInt("id", static_cast<long long>(host->ID)));
        Execute(s, sql, set);
        return Ok();
      });
      if (!applied) return applied;
    }
    // Comes last, so that a failed update leaves the change stored and it can be applied again.
    return DeletePendingChange(ctx, change_id);
  }

 private:
  TimePoint Now() const { return db::TruncateTime(clock_->Now()); }

  // Decides whether a connector report may touch row 1. A report without an origin counts as
  // local. As long as the local cluster id is unknown, any named origin counts as remote, which
  // keeps row 1 from being rewritten by mistake.
  bool IsRemoteOrigin(std::string_view origin) const {
    if (origin.empty()) return false;
    std::shared_lock lock(cluster_mu_);
    return local_cluster_id_.empty() || local_cluster_id_ != origin;
  }

  // Takes the parameters by value because it appends the id after building the SQL. An id that
  // matches no row is not an error: the count of changed rows is dropped.
  Status UpdateByID(HostID host_id, Params params) {
    std::string sql = UpdateSQL(Host::TableName(), params, "id = :id");
    params.push_back(BindInt("id", static_cast<long long>(host_id)));
    return db_.With([&](Session& s) -> Status {
      Execute(s, sql, params);
      return Ok();
    });
  }

  // Row 1 is excluded because the result feeds the removal of connector hosts, which must not
  // delete this machine's own row.
  Result<std::vector<Host>> ConnectorOnlyByPrefix(std::string_view prefix) {
    std::string pattern = db::EscapeLike(prefix) + "%", source(kSourceConnector);
    long long local = static_cast<long long>(kLocalHostID);
    return db_.With([&](Session& s) -> Result<std::vector<Host>> {
      return QueryHosts(s,
                        "WHERE source = :source AND id <> :local AND external_id LIKE :pattern "
                        "ESCAPE '\\' ORDER BY id",
                        soci::use(source, "source"), soci::use(local, "local"),
                        soci::use(pattern, "pattern"));
    });
  }

  // Before row 1 first exists, rows that stand for this machine are removed so that its MAC is
  // free. A row is matched by MAC, or by name only together with the machine's identity: a
  // machine that merely shares this one's name keeps its row and samples.
  Status ReclaimDuplicateLocalRows(const Context& ctx, const HostInfo& info) {
    long long local = static_cast<long long>(kLocalHostID);
    auto candidates = db_.With([&](Session& s) -> Result<std::vector<HostID>> {
      std::vector<HostID> out;
      if (!info.MacAddress.empty()) {
        // At this point row 1 does not exist, so any row found with this MAC is one that blocks
        // the insert.
        if (auto h = FirstHost(s, "WHERE id <> :local AND mac_address = :mac",
                               soci::use(local, "local"), soci::use(info.MacAddress, "mac"))) {
          out.push_back(h->ID);
        }
      }
      if (!info.Name.empty() && HasIdentity(info)) {
        auto named = QueryHosts(s, "WHERE id <> :local AND name = :name ORDER BY id",
                                soci::use(local, "local"), soci::use(info.Name, "name"));
        auto same = std::find_if(named.begin(), named.end(),
                                 [&](const Host& h) { return IsSameMachine(info, h); });
        // The row found by MAC may also be the one found by name; it is listed once so that it is
        // not deleted twice.
        if (same != named.end() && std::find(out.begin(), out.end(), same->ID) == out.end()) {
          out.push_back(same->ID);
        }
      }
      return out;
    });
    if (!candidates) return Fail(candidates.error());
    // Runs after the lookup's lease has ended, as each cascade takes leases of its own. The first
    // failure stops the upsert before row 1 is inserted.
    for (HostID id : *candidates) {
      if (auto st = DeleteHostCascade(ctx, id); !st) return st;
    }
    return Ok();
  }

  // Merges the row holding this machine's MAC into row 1 when that row is this machine. Runs
  // inside the caller's transaction; row 1 is updated in memory and saved by the caller.
  Result<bool> AbsorbSelfDuplicate(Session& s, Host& row1, const HostInfo& info) {
    long long local = static_cast<long long>(kLocalHostID);
    std::optional<Host> holder;
    if (auto st = Guard([&] {
          holder = FirstHost(s, "WHERE id <> :local AND mac_address = :mac",
                             soci::use(local, "local"), soci::use(info.MacAddress, "mac"));
        });
        !st) {
      return Fail(st.error());
    }
    if (!holder) return false;
    // A row without identity cannot be compared. It is accepted only if a connector has
    // contributed to it, because connectors do not supply identity and sharing the MAC is then the
    // best evidence there is.
    bool self = IsSameMachine(info, *holder) ||
                (!HasIdentity(*holder) && strings::Contains(holder->Source, kSourceConnector));
    if (!self) return false;

    // Only filled values are taken over, so a duplicate without a connector link does not wipe the
    // link row 1 already has.
    auto take = [](std::string& field, const std::string& value) {
      if (!value.empty()) field = value;
    };
    take(row1.HostType, holder->HostType);
    take(row1.ParentMAC, holder->ParentMAC);
    take(row1.ExternalID, holder->ExternalID);
    take(row1.GuestStatus, holder->GuestStatus);
    std::string source = row1.Source.empty() ? std::string(kSourceAgent) : row1.Source;
    // Two different sources combine into the agent-and-connector one, which is also where it ends:
    // an agent's row 1 absorbing a connector's row becomes the combined source, and absorbing
    // another agent's row changes nothing.
    if (!holder->Source.empty() && holder->Source != source && source != kSourceAgentConnector) {
      source = std::string(kSourceAgentConnector);
    }
    row1.Source = source;

    long long dup = static_cast<long long>(holder->ID);
    for (const HostOwnedTable& owned : host_owned_) {
      const std::string& table = owned.name;
      // Rows of a table marked to be kept stay under the duplicate's id. For the other tables the
      // rows are either moved to row 1 or deleted.
      if (owned.rows.on_merge == HostRows::OnMerge::kKeep) continue;
      const bool move = owned.rows.on_merge == HostRows::OnMerge::kMove;
      auto st = Guard([&] {
        auto exists = db::TableExists(s, table);
        if (!exists) throw soci::soci_error(exists.error().Message());
        // A table that does not exist in this database has nothing to move and is skipped, not
        // treated as a failure.
        if (!*exists) return;
        if (!move) {
          // Row 1 keeps its own documents of this kind; the duplicate's are out of date.
          Params params{BindInt("from", dup)};
          Execute(s, fmt::format("DELETE FROM {} WHERE host_id = :from", table), params);
          return;
        }
        // Has to run before the update: a single colliding key would make the whole UPDATE fail,
        // and the merge with it.
        DropCollidingRows(s, table, dup, local);
        Params params{BindInt("to", local), BindInt("from", dup)};
        Execute(s, fmt::format("UPDATE {} SET host_id = :to WHERE host_id = :from", table), params);
      });
      if (!st) {
        return Fail(Wrap(move ? fmt::format("re-home {} of duplicate host {}", table, holder->ID)
                              : fmt::format("drop details of duplicate host {}", holder->ID),
                         st.error()));
      }
    }
    // Deleted only after its samples have been moved, and before the caller saves row 1 with the
    // MAC, so that no two rows hold it at once.
    if (auto st = Guard([&] {
          Params params{BindInt("id", dup)};
          Execute(s, "DELETE FROM hosts WHERE id = :id", params);
        });
        !st) {
      return Fail(st.error());
    }
    return true;
  }

  // Row 1 when the row found by a connector report is this machine by hardware identity.
  Result<std::optional<Host>> LocalRowForSameMachine(const Host& row) {
    // Without identity on the found row there is nothing to compare, so row 1 is not even read.
    if (row.ID == kLocalHostID || (row.HardwareUUID.empty() && row.SystemHostID.empty())) {
      return std::optional<Host>{};
    }
    auto row1 = db_.With(
        [&](Session& s) -> Result<std::optional<Host>> { return HostByID(s, kLocalHostID); });
    // Passes on a failed read as an error and a missing row 1 as an empty result, which the caller
    // takes as "not this machine".
    if (!row1 || !*row1) return row1;
    const Host& local = **row1;
    // Either identifier is enough. Each is compared only when filled, since two empty values would
    // otherwise make strangers equal.
    bool same = (!local.HardwareUUID.empty() && local.HardwareUUID == row.HardwareUUID) ||
                (!local.SystemHostID.empty() && local.SystemHostID == row.SystemHostID);
    if (!same) return std::optional<Host>{};
    return row1;
  }

  // Deletes in one statement under one lease, which suits tables that hold few rows per host. A
  // missing table counts as purged.
  Status PurgeWhole(HostID host_id, std::string_view table) {
    return db_.With([&](Session& s) -> Status {
      auto exists = db::TableExists(s, table);
      if (!exists) return Fail(exists.error());
      if (!*exists) return Ok();
      Params params{BindInt("host_id", static_cast<long long>(host_id))};
      Execute(s, "DELETE FROM " + std::string(table) + " WHERE host_id = :host_id", params);
      return Ok();
    });
  }

  // Deletes the host's rows of a large table a batch at a time, each batch its own statement and
  // lease, so that other readers and writers get their turn and the caller's deadline is heard.
  Status PurgeInBatches(const Context& ctx, HostID host_id, std::string_view table) {
    auto exists = db_.With([&](Session& s) { return db::TableExists(s, table); });
    if (!exists) return Fail(exists.error());
    if (!*exists) return Ok();
    // By key on a table clustered by it (it has no rowid), else by the engine's row identifier.
    auto sql = db_.With([&](Session& s) {
      // The statement is built once and run for each batch. The host id is bound anew each time,
      // while the batch size is part of the text.
      return db::BatchDeleteSQL(s, table, "host_id = :host_id", std::to_string(kPurgeBatchSize));
    });
    if (!sql) return Fail(sql.error());
    for (;;) {
      // Checked before each batch, so a cancelled call stops between statements and keeps the
      // batches already deleted. DeleteHostCascade turns this error into success, as the hosts row
      // is gone by then.
      if (auto st = ctx.Err(); !st) return st;
      auto deleted = db_.With([&](Session& s) -> Result<long long> {
        Params params{BindInt("host_id", static_cast<long long>(host_id))};
        return Execute(s, *sql, params);
      });
      if (!deleted) {
        return Fail(Wrap(fmt::format("cascade delete host {} ({})", host_id, Quoted(*sql)),
                         deleted.error()));
      }
      // Called outside the lease, and for the last, empty batch as well.
      if (on_purge_batch_) on_purge_batch_(table, *deleted);
      // Only an empty batch ends the loop. With rows for two and a half batches, four statements
      // run: two full, one partial and one that deletes nothing.
      if (*deleted == 0) return Ok();
    }
  }

  db::Database& db_;
  const Clock* clock_;
  std::function<void(std::string_view, long long)> on_purge_batch_;
  // The order of this list is the order in which tables are purged and merged, and it does not
  // change after construction.
  const std::vector<HostOwnedTable> host_owned_;
  // Mutable so that IsRemoteOrigin, a const method, can take the shared lock.
  mutable std::shared_mutex cluster_mu_;
  std::string local_cluster_id_;  // guarded by cluster_mu_
};

}  // namespace

std::unique_ptr<Repository> NewRepository(db::Database& db, RepositoryOptions options) {
  return std::make_unique<HostRepository>(db, std::move(options));
}

// Reads the addresses of all hosts that have one. Hosts that share an address each contribute an
// entry, and the order is whatever the database returns.
Result<std::vector<std::string>> MachineAddresses(db::Database& db) {
  return db.With([&](db::Session& s) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    soci::rowset<soci::row> rows = s.Sql().prepare << "SELECT ipv4 FROM " +
                                                          std::string(Host::TableName()) +
                                                          " WHERE ipv4 <> ''";
    for (const soci::row& r : rows) {
      // Reading a NULL as a string would throw, so the indicator is tested first.
      if (r.get_indicator(0) == soci::i_ok) out.push_back(r.get<std::string>(0));
    }
    return out;
  });
}

// Collects the ids into an ordered set, which suits callers that test whether a host still exists.
Result<std::set<HostID>> HostIDs(db::Database& db) {
  return db.With([&](db::Session& s) -> Result<std::set<HostID>> {
    std::set<HostID> ids;
    soci::rowset<soci::row> rows = s.Sql().prepare << "SELECT id FROM " +
                                                          std::string(Host::TableName());
    for (const soci::row& r : rows) ids.insert(db::Int(r, "id"));
    return ids;
  });
}

}  // namespace keldra::cluster::hosts
