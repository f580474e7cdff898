/*
 * Keeps probe results in one table, a row per node, site, kind, target and endpoint, with the
 * result and the extra as JSON text. This node's results enter through PutLocal, which reads the
 * previous row to count failures in a row and to extend a ring of hourly totals. MakeReport turns
 * those rows into a report, and on the receiving node Replace swaps in the sender's whole set in
 * one transaction. The views read recently received rows from both sources and group them by node
 * or by service. Without a database the methods succeed and do nothing.
 */
#include "netbird/probe/store.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "lib/record/lenient.h"
#include "lib/record/row.h"

namespace keldra::netbird::probe {

namespace {

using db::Session;
using nlohmann::json;

// Rows not rewritten for this long drop out of the views; other nodes' rows are deleted after
// kStaleAfter.
constexpr auto kFreshFor = std::chrono::minutes(20);
// Measured against the check time, while the views go by the receive time where a row has one.
constexpr auto kStaleAfter = std::chrono::hours(1);
constexpr long long kRingHours = 24;

constexpr std::string_view kTable = "netbird_probes";

// One hour of the success ring kept in a row of this node.
struct Bucket {
  long long h = 0, ok = 0, fail = 0;
};
constexpr auto Fields(record::Of<Bucket>) {
  return std::tuple{record::F("h", &Bucket::h), record::F("ok", &Bucket::ok),
                    record::F("fail", &Bucket::fail)};
}

// Whole hours since the Unix epoch: 7,199 s is hour 1, 7,200 s is hour 2.
long long HourOf(Time at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() / 3600;
}

std::vector<Bucket> DecodeRing(const std::string& text) {
  std::vector<Bucket> ring;
  // Parsing with exceptions off turns broken or empty text into a discarded value, which is not an
  // array and so gives an empty ring.
  auto j = json::parse(text, nullptr, false);
  if (!j.is_array()) return ring;
  try {
    // The bucket is appended before it is filled, so a throw leaves a half-read one behind; that
    // is why the handler returns a new vector and not ring.
    for (const auto& b : j) record::FromJson(b, ring.emplace_back());
  } catch (const json::exception&) {
    return {};  // an unreadable ring starts again
  }
  return ring;
}

std::string EncodeRing(const std::vector<Bucket>& ring) {
  std::string out;
  record::Codec<std::vector<Bucket>>::Append(out, ring);
  return out;
}

// Copies the ring without the buckets that fell out of the 24 hours and counts one outcome. At
// hour 100 the buckets 77 to 100 stay. New buckets go to the end, so the last one is the one
// written most recently.
std::vector<Bucket> AddToRing(const std::vector<Bucket>& ring, bool ok, Time at) {
  long long hour = HourOf(at);
  std::vector<Bucket> out;
  for (const auto& b : ring) {
    if (b.h >= hour - (kRingHours - 1)) out.push_back(b);
  }
  // Only the last bucket is compared. After a clock step back to an earlier hour another bucket is
  // appended, which does no harm to Uptime because it sums them regardless of order.
  if (out.empty() || out.back().h != hour) out.push_back({hour, 0, 0});
  (ok ? out.back().ok : out.back().fail) += 1;
  return out;
}

// The percentage of successes over the same 24 hours: 3 ok and 1 failed give 75. With no outcome
// counted there is no value, so an unprobed target does not look like one that is down.
std::optional<double> Uptime(const std::vector<Bucket>& ring, Time at) {
  long long hour = HourOf(at), ok = 0, fail = 0;
  for (const auto& b : ring) {
    if (b.h < hour - (kRingHours - 1)) continue;
    ok += b.ok;
    fail += b.fail;
  }
  if (ok == 0 && fail == 0) return std::nullopt;
  return static_cast<double>(ok) * 100.0 / static_cast<double>(ok + fail);
}

// What the other nodes need to hear about soon: up or down, the status class, a confirmed
// failure, the error text. Latency and expiry alone are not worth a report.
std::string Signature(const Result& r) {
  // A failure with status 503 gives "f5|" and the error text, and "f5!|" once Confirmed() holds. A
  // success going from 200 to 204 keeps "t2|" and is no change.
  std::string s = r.OK ? "t" : "f";
  if (r.Status) s += static_cast<char>('0' + *r.Status / 100);
  if (r.Confirmed()) s += "!";
  return s + "|" + r.Error;
}

std::string EncodeExtra(const Extra& e) {
  std::string out;
  record::AppendJson(out, e);
  return out;
}

// Rows are written by this code only, but read leniently: an unreadable extra is an empty one.
Extra DecodeExtra(const std::string& text) {
  return record::FromLenient<Extra>(json::parse(text, nullptr, false));
}

// "SELECT <every column> FROM netbird_probes WHERE <where>"
std::string Select(std::string_view where) {
  // The condition is pasted in as it stands, so values belong in named placeholders that the
  // caller binds.
  return "SELECT " + record::SelectList<Store::Row>() + " FROM " + std::string(kTable) + " WHERE " +
         std::string(where);
}

template <typename... Uses>
std::vector<Store::Row> Query(Session& s, const std::string& sql, Uses... uses) {
  // The fold expands to (prepare << sql), use1, use2, which is how soci chains bindings. They
  // refer to the caller's variables and the rowset fetches as it is iterated, so the rows are
  // copied out here, while variables and session still exist.
  soci::rowset<soci::row> rows = ((s.Sql().prepare << sql), ..., uses);
  std::vector<Store::Row> out;
  for (const soci::row& r : rows) out.push_back(record::ReadRow<Store::Row>(r));
  return out;
}

// Other nodes' reports keep the ring of a row (it is this node's own record only).
void Upsert(Session& s, const Store::Row& row, bool with_ring) {
  static const std::string kWithRing =
      record::UpsertSQL<Store::Row>(kTable, record::PrimaryKey<Store::Row>());
  // Leaves ring out of the columns to update, so an existing row keeps its stored ring; a new row
  // is inserted with the ring it carries.
  static const std::string kKeepRing = [] {
    std::vector<std::string> set;
    for (auto& c : record::ColumnNames<Store::Row>(record::kKey)) {
      if (c != "ring") set.push_back(c);
    }
    return db::UpsertSQL(kTable, record::ColumnNames<Store::Row>(),
                         record::PrimaryKey<Store::Row>(), set);
  }();
  record::Write(s, with_ring ? kWithRing : kKeepRing, row);
}

// The queries here have no ORDER BY, so reports and infrastructure views sort with this to get the
// same order each time.
bool ByTargetEndpoint(const Store::Row& a, const Store::Row& b) {
  return std::tie(a.Target, a.Endpoint) < std::tie(b.Target, b.Endpoint);
}

Status Gone(const Context& ctx) { return ctx.Err(); }

}  // namespace

db::Table ProbesTable() {
  // The index on updated_at serves PruneStale, the one on received_at the main condition of Fresh.
  return db::Table{
      .name = std::string(kTable),
      .columns = record::Columns<Store::Row>(),
      .primary_key = record::PrimaryKey<Store::Row>(),
      .indexes = {{.name = "idx_netbird_probes_updated_at", .columns = {"updated_at"}},
                  {.name = "idx_netbird_probes_received_at", .columns = {"received_at"}}}};
}

// ---- JSON of the report and the views -------------------------------------------------------

nlohmann::ordered_json ToJSON(const Check& c) { return record::ToJson(c); }
nlohmann::ordered_json ToJSON(const NodeInfra& n) { return record::ToJson(n); }
nlohmann::ordered_json ToJSON(const NodeResult& n) { return record::ToJson(n); }
nlohmann::ordered_json ToJSON(const ServiceProbes& s) { return record::ToJson(s); }

std::string EncodeReport(const Report& r) {
  std::string out;
  record::AppendJson(out, r);
  return out;
}

keldra::Result<Report> DecodeReport(std::string_view text) {
  // Broken text parses to a discarded value and so fails the object test below, with the same
  // error as an array or a number.
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Failf("netbird probe: report is not a JSON object");
  return ReadJSON<Report>(j, "report");
}

// ---- the store ------------------------------------------------------------------------------

Time Store::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// Returns whether the result differs from the previous one in a way other nodes should hear of,
// and the status of the write. The previous row is read and the new one written in separate steps,
// so failure count and ring rely on one writer per row at a time.
std::pair<bool, Status> Store::PutLocal(const Context& ctx, std::string_view node,
                                        std::string_view site, std::string_view kind,
                                        std::string_view target, std::string_view endpoint_text,
                                        const std::optional<Extra>& extra, Result result, Time at) {
  if (db_ == nullptr) return {false, Ok()};
  if (auto st = Gone(ctx); !st) return {false, st};
  // The endpoint is cut before the lookup, so that a long one finds the row it was stored under.
  Row row{.Node = std::string(node),
          .Site = std::string(site),
          .Kind = std::string(kind),
          .Target = std::string(target),
          .Endpoint = CutBytes(endpoint_text, kMaxKeyBytes)};
  auto prev = db_->Read([&](Session& s) -> keldra::Result<std::optional<Row>> {
    auto rows =
        Query(s,
              Select("node = :node AND site = :site AND kind = :kind AND target = :target AND "
                     "endpoint = :endpoint"),
              soci::use(row.Node, "node"), soci::use(row.Site, "site"), soci::use(row.Kind, "kind"),
              soci::use(row.Target, "target"), soci::use(row.Endpoint, "endpoint"));
    if (rows.empty()) return std::nullopt;
    return rows.front();
  });
  if (!prev) return {false, Fail(prev.error())};
  std::vector<Bucket> ring;
  std::optional<Result> previous;
  if (*prev) {
    ring = DecodeRing((*prev)->Ring);
    // An undecodable previous result counts as none, which restarts the failure count and reports
    // a change; the ring is decoded separately and survives.
    if (auto p = DecodeResult((*prev)->Result)) previous = std::move(*p);
  }
  if (result.OK) {
    result.Failures = 0;
  } else if (previous && !previous->OK) {
    // A stored failure with a count of 0 is taken as one, so both 0 and 1 become 2, and 2 becomes
    // 3.
    result.Failures = std::max<std::int64_t>(previous->Failures, 1) + 1;
  } else {
    result.Failures = 1;
  }
  // Compared only once Failures is set, so that Confirmed() sees the new count. A first result is
  // a change in any case.
  bool changed = !previous || Signature(*previous) != Signature(result);
  ring = AddToRing(ring, result.OK, at);
  // Taken after the ring is extended and before the result is encoded, so the stored value
  // includes this check: a first failure gives 0, a first success 100.
  result.Uptime24h = Uptime(ring, at);
  row.Result = Encode(result);
  row.Ring = EncodeRing(ring);
  row.UpdatedAt = at;
  row.ReceivedAt = Now();
  if (extra) row.Extra = EncodeExtra(*extra);
  Status st = db_->With([&](Session& s) -> Status {
    Upsert(s, row, true);
    return Ok();
  });
  // The change flag is set even when the write failed, so a caller has to look at both.
  return {changed, st};
}

keldra::Result<std::vector<Store::Row>> Store::Local(const Context& ctx, std::string_view node,
                                                     std::string_view site) {
  if (db_ == nullptr) return std::vector<Row>{};
  if (auto st = Gone(ctx); !st) return Fail(st.error());
  // soci binds by reference to a std::string, so the views are copied into locals that outlive the
  // query.
  std::string n(node), si(site);
  return db_->Read([&](Session& s) -> keldra::Result<std::vector<Row>> {
    return Query(s, Select("node = :node AND site = :site"), soci::use(n, "node"),
                 soci::use(si, "site"));
  });
}

keldra::Result<Report> Store::MakeReport(const Context& ctx, std::string_view node,
                                         std::string_view site, Time at) {
  auto rows = Local(ctx, node, site);
  if (!rows) return Fail(rows.error());
  std::stable_sort(rows->begin(), rows->end(), ByTargetEndpoint);
  Report r{.Node = std::string(node), .Site = std::string(site), .At = at};
  for (const auto& row : *rows) {
    auto res = DecodeResult(row.Result);
    // A row with an unreadable result is left out, so it does not hold back the rest of the
    // report.
    if (!res) continue;
    if (row.Kind == kKindInfra) {
      r.Infra.push_back({row.Target, row.Endpoint, std::move(*res)});
    } else if (row.Kind == kKindService) {
      Extra e = DecodeExtra(row.Extra);
      r.Services.push_back({row.Target, row.Endpoint, e.URL, e.Mode, e.Auth, std::move(*res)});
    }
  }
  return r;
}

// Makes the report the node's complete set of rows: checks it lacks are deleted, and an empty
// report clears the node. Only a report older than the newest stored row changes nothing.
Status Store::Replace(const Context& ctx, const Report& report) {
  if (db_ == nullptr) return Ok();
  if (auto st = Gone(ctx); !st) return st;
  Time now = Now();
  std::vector<Row> rows;
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> seen;
  auto add = [&](Row row) {
    // Built from the cut texts, because two long endpoints that differ only past the cut end up in
    // the same row.
    auto key = std::make_tuple(row.Kind, row.Target, row.Endpoint);
    if (auto it = seen.find(key); it != seen.end()) {
      rows[it->second] = std::move(row);  // the later check wins, at the earlier's place
      return;
    }
    seen.emplace(key, rows.size());
    rows.push_back(std::move(row));
  };
  for (const auto& c : report.Infra) {
    add(Row{.Node = report.Node,
            .Site = report.Site,
            .Kind = std::string(kKindInfra),
            .Target = CutBytes(c.Target, kMaxKeyBytes),
            .Endpoint = CutBytes(c.Endpoint, kMaxKeyBytes),
            .Result = Encode(c.Value),
            .UpdatedAt = report.At,
            .ReceivedAt = now});
  }
  for (const auto& c : report.Services) {
    add(Row{.Node = report.Node,
            .Site = report.Site,
            .Kind = std::string(kKindService),
            .Target = CutBytes(c.Domain, kMaxKeyBytes),
            .Endpoint = CutBytes(c.Endpoint.empty() ? c.URL : c.Endpoint, kMaxKeyBytes),
            .Extra = EncodeExtra({c.URL, c.Mode, c.Auth}),
            .Result = Encode(c.Value),
            .UpdatedAt = report.At,
            .ReceivedAt = now});
  }
  // Time check, delete and inserts share one transaction, so a failure midway leaves the node's
  // old rows in place.
  return db_->InTransaction([&](Session& s) -> Status {
    long long newest = 0;
    // MAX over no rows is NULL, which soci can only deliver through an indicator; a node without
    // rows then skips the age test.
    soci::indicator ind = soci::i_null;
    s.Sql() << "SELECT MAX(updated_at) FROM netbird_probes WHERE node = :node AND site = :site",
        soci::into(newest, ind), soci::use(report.Node, "node"), soci::use(report.Site, "site");
    // An older report never overwrites a newer one; an equal time replaces.
    if (ind == soci::i_ok && db::StoredTime(report.At) < newest) return Ok();
    s.Sql() << "DELETE FROM netbird_probes WHERE node = :node AND site = :site",
        soci::use(report.Node, "node"), soci::use(report.Site, "site");
    for (const auto& row : rows) Upsert(s, row, false);
    return Ok();
  });
}

keldra::Result<std::vector<Store::Row>> Store::Fresh(const Context& ctx) {
  if (db_ == nullptr) return std::vector<Row>{};
  if (auto st = Gone(ctx); !st) return Fail(st.error());
  // Receive times come from this store's clock, so a report from a node whose clock is off still
  // counts as fresh for 20 minutes after it arrives.
  long long cutoff = db::StoredTime(Now() - kFreshFor);
  // Rows written before the receive time was kept count by their check time.
  // The zero time (0001-01-01) stored: the clock's nanoseconds reach no further back than 1677,
  // so it is counted in stored microseconds directly.
  constexpr long long zero = -62135596800LL * 1000000;
  return db_->Read([&](Session& s) -> keldra::Result<std::vector<Row>> {
    return Query(s,
                 Select("received_at >= :cutoff OR ((received_at IS NULL OR received_at < :zero) "
                        "AND updated_at >= :cutoff2)"),
                 soci::use(cutoff, "cutoff"), soci::use(zero, "zero"),
                 soci::use(cutoff, "cutoff2"));
  });
}

namespace {

// The infrastructure checks of `rows`, per node.
std::vector<NodeInfra> InfraOf(std::vector<Store::Row> rows) {
  std::map<std::pair<std::string, std::string>, NodeInfra> groups;  // (site, node)
  std::stable_sort(rows.begin(), rows.end(), ByTargetEndpoint);
  for (const auto& row : rows) {
    if (row.Kind != kKindInfra) continue;
    auto res = DecodeResult(row.Result);
    if (!res) continue;
    // The group is created only after a result was decoded, so a node with nothing but unreadable
    // rows does not appear. The map's key orders the output by site, then node.
    auto& g = groups[{row.Site, row.Node}];
    g.Node = row.Node;
    g.Site = row.Site;
    g.Checks.push_back({row.Target, row.Endpoint, std::move(*res)});
  }
  std::vector<NodeInfra> out;
  for (auto& [key, g] : groups) out.push_back(std::move(g));
  return out;
}

// The service probes of `rows`, per service.
std::vector<ServiceProbes> ServicesOf(const std::vector<Store::Row>& rows) {
  std::map<std::pair<std::string, std::string>, ServiceProbes> groups;  // (domain, url)
  for (const auto& row : rows) {
    if (row.Kind != kKindService) continue;
    auto res = DecodeResult(row.Result);
    if (!res) continue;
    Extra e = DecodeExtra(row.Extra);
    // The first row seen for a domain and URL supplies mode and auth; later rows only add their
    // result.
    auto [it, fresh] = groups.try_emplace({row.Target, e.URL});
    if (fresh) {
      it->second.Domain = row.Target;
      it->second.URL = e.URL;
      it->second.Mode = e.Mode;
      it->second.Auth = e.Auth;
    }
    it->second.Results.push_back({row.Node, row.Site, std::move(*res)});
  }
  std::vector<ServiceProbes> out;
  for (auto& [key, g] : groups) {
    std::stable_sort(g.Results.begin(), g.Results.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Site, a.Node) < std::tie(b.Site, b.Node);
    });
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

keldra::Result<FreshProbes> Store::ReadFresh(const Context& ctx) {
  auto rows = Fresh(ctx);
  if (!rows) return Fail(rows.error());
  FreshProbes out;
  // Both views come from one query and so from the same rows. Services go first because the next
  // line moves the rows away.
  out.Services = ServicesOf(*rows);
  out.Infra = InfraOf(std::move(*rows));
  return out;
}

keldra::Result<std::vector<NodeInfra>> Store::Infra(const Context& ctx) {
  auto rows = Fresh(ctx);
  if (!rows) return Fail(rows.error());
  return InfraOf(std::move(*rows));
}

keldra::Result<std::vector<ServiceProbes>> Store::Services(const Context& ctx) {
  auto rows = Fresh(ctx);
  if (!rows) return Fail(rows.error());
  return ServicesOf(*rows);
}

Status Store::DeleteRow(const Context& ctx, const Row& row) {
  if (db_ == nullptr) return Ok();
  if (auto st = Gone(ctx); !st) return st;
  return db_->With([&](Session& s) -> Status {
    s.Sql() << "DELETE FROM netbird_probes WHERE node = :node AND site = :site AND kind = :kind "
               "AND target = :target AND endpoint = :endpoint",
        soci::use(row.Node, "node"), soci::use(row.Site, "site"), soci::use(row.Kind, "kind"),
        soci::use(row.Target, "target"), soci::use(row.Endpoint, "endpoint");
    return Ok();
  });
}

// Deletes this node's rows of one kind that are not in keep; an empty set removes them all. Rows
// go one by one, so after an error the earlier deletions stand although no count is returned.
keldra::Result<long long> Store::PruneLocal(const Context& ctx, std::string_view node,
                                            std::string_view site, std::string_view kind,
                                            const std::set<Key>& keep) {
  auto rows = Local(ctx, node, site);
  if (!rows) return Fail(rows.error());
  long long deleted = 0;
  for (const auto& row : *rows) {
    // Compared with the endpoint as stored, so one longer than kMaxKeyBytes has to be in keep in
    // its cut form, or its row is deleted.
    if (row.Kind != kind || keep.contains({row.Target, row.Endpoint})) continue;
    if (auto st = DeleteRow(ctx, row); !st) return Fail(st.error());
    ++deleted;
  }
  return deleted;
}

keldra::Result<long long> Store::DeleteTarget(const Context& ctx, std::string_view node,
                                              std::string_view site, std::string_view kind,
                                              std::string_view target) {
  if (db_ == nullptr) return 0LL;
  if (auto st = Gone(ctx); !st) return Fail(st.error());
  std::string n(node), si(site), k(kind), t(target);
  return db_->With([&](Session& s) -> keldra::Result<long long> {
    // Prepared as a statement object, unlike the other deletes, because the affected row count is
    // read from it after execution.
    soci::statement st =
        (s.Sql().prepare << "DELETE FROM netbird_probes WHERE node = :node AND "
                            "site = :site AND kind = :kind AND target = :target",
         soci::use(n, "node"), soci::use(si, "site"), soci::use(k, "kind"), soci::use(t, "target"));
    st.execute(true);
    return s.AffectedRows(st);
  });
}

Status Store::DeleteNode(const Context& ctx, std::string_view node, std::string_view site) {
  if (db_ == nullptr) return Ok();
  if (auto st = Gone(ctx); !st) return st;
  std::string n(node), si(site);
  return db_->With([&](Session& s) -> Status {
    s.Sql() << "DELETE FROM netbird_probes WHERE node = :node AND site = :site",
        soci::use(n, "node"), soci::use(si, "site");
    return Ok();
  });
}

// Removes other nodes' rows whose check is more than an hour older than now; one exactly an hour
// old stays. This node's rows are exempt because they carry the success ring, and PruneLocal
// removes those that left the plan. The exemption needs node and site to match, so the same node
// name at another site is still pruned.
Status Store::PruneStale(const Context& ctx, std::string_view node, std::string_view site,
                         Time now) {
  if (db_ == nullptr) return Ok();
  if (auto st = Gone(ctx); !st) return st;
  std::string n(node), si(site);
  long long cutoff = db::StoredTime(now - kStaleAfter);
  return db_->With([&](Session& s) -> Status {
    s.Sql() << "DELETE FROM netbird_probes WHERE updated_at < :cutoff AND NOT (node = :node AND "
               "site = :site)",
        soci::use(cutoff, "cutoff"), soci::use(n, "node"), soci::use(si, "site");
    return Ok();
  });
}

}  // namespace keldra::netbird::probe
