/*
 * Stores Docker snapshots and reads them back. Each save adds a history row with the totals and
 * brings the host's container rows up to date, writing only the containers whose signature differs
 * from the last committed save. Reads take the newest history row and rebuild the stacks from the
 * container rows by container name. The signatures live in memory per host under sig_mu_, and are
 * replaced only after the transaction has succeeded.
 */
#include "metrics/docker/repository.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "lib/record/row.h"

namespace keldra::metrics::docker {

namespace {

// Holds its own copy of a value, because soci::use binds by reference: the list must stay alive
// and unchanged until the statement has run.
struct Param {
  std::string name;
  std::variant<long long, std::string> value;
};
using Params = std::vector<Param>;

// Keeps the bit pattern, so an id above the signed range becomes negative: 2^64-1 turns into -1.
// The container query and the delete both convert the host id this way and so agree with each
// other.
long long Signed(std::uint64_t v) { return static_cast<long long>(v); }

// A stable encoding of every column but the snapshot time; it never leaves the process.
std::uint64_t EntitySig(const DockerContainerEntity& e) {
  auto values = record::Values(e);
  Fnv1a h;
  std::apply(
      [&](const auto&... bound) {
        auto add = [&](const auto& b) {
          // The time differs between saves, so including it would make unchanged containers look
          // changed. In consequence an unchanged row keeps the timestamp of its last write.
          if (b.name == "metric_timestamp") return;
          h.Add(b.name);
          h.Add("=");
          if constexpr (std::is_same_v<std::decay_t<decltype(b.value)>, std::string>) {
            // The length in front of the text keeps neighbouring columns apart even when a value
            // contains "=" or ";". A column named image with the value "a;b" is added as
            // "image=3:a;b;".
            h.Add(fmt::format("{}:", b.value.size()));
            h.Add(b.value);
          } else {
            h.Add(fmt::format("{}", b.value));
          }
          h.Add(";");
        };
        (add(bound), ...);
      },
      values);
  return h.Sum();
}

void Execute(db::Session& s, const std::string& sql, Params& params) {
  soci::statement st(s.Sql());
  for (Param& p : params) {
    // The reference in the lambda matters: v must be the element in params, not a copy that is
    // gone before s.Run executes the statement.
    std::visit([&](auto& v) { st.exchange(soci::use(v, p.name)); }, p.value);
  }
  s.Run(st, sql);
}

// Counts per stack are recomputed from the container rows, while the overall totals and
// availability are taken from the history row. A row without containers thus still gives its
// totals, with an empty stack list.
DockerMetric BuildMetricFromHistorical(std::map<std::string, std::vector<DockerContainer>> groups,
                                       const HistoricalDockerMetric& row) {
  std::vector<DockerStack> stacks;
  // The map's order is byte-wise ascending, as the stacks must be.
  for (auto& [name, containers] : groups) {
    std::stable_sort(containers.begin(), containers.end(),
                     [](const auto& a, const auto& b) { return a.Name < b.Name; });
    auto running = std::count_if(containers.begin(), containers.end(),
                                 [](const auto& c) { return c.State == "running"; });
    // Taken, like the running count, before the containers are moved into the stack below;
    // afterwards the size would no longer be reliable.
    auto total = static_cast<std::int64_t>(containers.size());
    stacks.push_back(DockerStack{.Name = name,
                                 .Containers = std::move(containers),
                                 .TotalContainers = total,
                                 .RunningContainers = running});
  }
  return DockerMetric{.Stacks = std::move(stacks),
                      .TotalContainers = row.TotalContainers,
                      .RunningContainers = row.RunningContainers,
                      .DockerAvailable = row.DockerAvailable};
}

}  // namespace

void Fnv1a::Add(std::string_view bytes) {
  // The hash continues from its current state, so adding "ab" equals adding "a" and then "b".
  // Boundaries between values must come from the caller, as EntitySig does with lengths and
  // separators.
  for (unsigned char c : bytes) {
    h_ ^= c;
    h_ *= 1099511628211ull;
  }
}

Repository::Repository(db::Database& db, const Clock& clock)
    : db_(db), rows_(db, clock, kMetricsTable) {}

Result<std::vector<HistoricalDockerMetric>> Repository::GetHistoricalMetrics(const Context& ctx,
                                                                             double hours) {
  return rows_.History<HistoricalDockerMetric>(ctx, hours, record::ReadRow<HistoricalDockerMetric>);
}

Result<std::vector<HistoricalDockerMetric>> Repository::GetHistoricalMetricsByHost(
    const Context& ctx, std::uint64_t host_id, double hours) {
  return rows_.HistoryByHost<HistoricalDockerMetric>(ctx, host_id, hours,
                                                     record::ReadRow<HistoricalDockerMetric>);
}

Result<std::map<std::string, std::vector<DockerContainer>>> Repository::ContainersForHost(
    std::uint64_t host_id) {
  return db_.Read(
      [&](db::Session& s) -> Result<std::map<std::string, std::vector<DockerContainer>>> {
        std::map<std::string, std::vector<DockerContainer>> groups;
        // A named variable is needed because soci::use keeps a reference to it until the statement
        // has executed.
        long long host = Signed(host_id);
        soci::row r;
        static const std::string sql = "SELECT " + record::SelectList<DockerContainerEntity>() +
                                       " FROM docker_container_entities WHERE host_id = :host_id";
        soci::statement st = (s.Sql().prepare << sql, soci::use(host, "host_id"), soci::into(r));
        // execute(true) already fetches the first row and returns false when there is none, hence
        // the do-while: a plain fetch loop would skip that row.
        if (st.execute(true)) {
          do {
            // The same row object is refilled by each fetch, so it has to be converted to a
            // container before the next one.
            DockerContainer c = ToDockerContainer(record::ReadRow<DockerContainerEntity>(r));
            // The query gives no order; BuildMetricFromHistorical sorts the names within each
            // stack. The key is computed while c.Name is still intact, before push_back moves the
            // container.
            groups[ExtractStackNameFromContainerName(c.Name)].push_back(std::move(c));
          } while (st.fetch());
        }
        return groups;
      });
}

Result<DockerMetric> Repository::GetLatestMetric(const Context& ctx) {
  auto row = rows_.Latest(ctx, record::ReadRow<HistoricalDockerMetric>);
  if (!row) return Fail(row.error());
  std::map<std::string, std::vector<DockerContainer>> groups;
  // A history row without a host has no containers to look up, so the metric is built from its
  // totals alone.
  if (row->HostID) {
    auto found = ContainersForHost(*row->HostID);
    if (!found) return Fail(found.error());
    groups = std::move(*found);
  }
  return BuildMetricFromHistorical(std::move(groups), *row);
}

Result<std::optional<DockerMetric>> Repository::GetLatestMetricByHost(const Context& ctx,
                                                                      std::uint64_t host_id) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto row = rows_.Newest(host_id, record::ReadRow<HistoricalDockerMetric>);
  if (!row) return Fail(row.error());
  // No snapshot for this host is a success with an empty optional, distinct from a failed read.
  if (!*row) return std::optional<DockerMetric>();
  auto groups = ContainersForHost(host_id);
  if (!groups) return Fail(groups.error());
  return std::optional<DockerMetric>(BuildMetricFromHistorical(std::move(*groups), **row));
}

Status Repository::SaveCurrentMetric(const Context& ctx, const DockerMetric& metric,
                                     std::uint64_t host_id) {
  return SaveCurrentMetricAt(ctx, metric, host_id, rows_.GetClock().Now());
}

// Prepares rows and signatures outside the transaction, then writes the history row, the changed
// containers and the removals as one unit. A failure at any of these steps is returned and leaves
// the remembered signatures as they were.
Status Repository::SaveCurrentMetricAt(const Context& ctx, const DockerMetric& metric,
                                       std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  // rows and ids run in parallel, index for index. Pointers into rows are collected below, so rows
  // must not grow after that point.
  std::vector<DockerContainerEntity> rows;
  std::vector<std::string> ids;
  if (metric.Stacks) {
    for (const auto& stack : *metric.Stacks) {
      for (const auto& c : stack.Containers) {
        rows.push_back(ToDockerContainerEntity(c, host_id, at));
        ids.push_back(c.ID);
      }
    }
  }
  Signatures previous;
  {
    // The lock covers only the copy, so it is not held during the database work.
    std::lock_guard lock(sig_mu_);
    if (auto it = last_sig_.find(host_id); it != last_sig_.end()) previous = it->second;
  }
  // Built from this snapshot alone, so a container that has gone loses its signature and is
  // written in full if it returns.
  Signatures next;
  std::vector<const DockerContainerEntity*> changed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::uint64_t sig = EntitySig(rows[i]);
    next[ids[i]] = sig;
    auto it = previous.find(ids[i]);
    // After a restart there are no remembered signatures, so the first save for a host writes all
    // its containers.
    if (it == previous.end() || it->second != sig) changed.push_back(&rows[i]);
  }

  auto st = db_.InTransaction([&](db::Session& s) -> Status {
    long long host = Signed(host_id);
    // Written on each save, even when no container changed, because the history needs the point in
    // time.
    rows_.Write(s, HistoricalDockerMetric{.HostID = host_id,
                                          .Timestamp = at,
                                          .TotalContainers = metric.TotalContainers,
                                          .RunningContainers = metric.RunningContainers,
                                          .DockerAvailable = metric.DockerAvailable});

    static const std::string upsert = record::UpsertSQL<DockerContainerEntity>(
        kContainersTable, record::PrimaryKey<DockerContainerEntity>());
    for (const DockerContainerEntity* row : changed) record::Write(s, upsert, *row);

    // When Docker did not answer, missing containers prove nothing, so the stored rows are kept.
    // When it did answer, an empty list means there are none, and the host's rows are all deleted.
    if (metric.DockerAvailable) {
      Params del{{"host_id", host}};
      std::string sql = "DELETE FROM docker_container_entities WHERE host_id = :host_id";
      if (!ids.empty()) {
        sql += " AND id NOT IN (";
        for (std::size_t i = 0; i < ids.size(); ++i) {
          // Two containers give "AND id NOT IN (:id0, :id1)". The ids are bound as parameters, and
          // the name given to soci must equal the placeholder without its colon. The list holds
          // all current ids, not only the changed ones, or unchanged containers would be deleted.
          std::string name = fmt::format("id{}", i);
          sql += (i ? ", :" : ":") + name;
          del.push_back({name, ids[i]});
        }
        sql += ")";
      }
      Execute(s, sql, del);
    }
    return Ok();
  });
  // Returning before the signatures are stored makes the next save compare with the last committed
  // state and write the same changes again.
  if (!st) return st;
  std::lock_guard lock(sig_mu_);
  last_sig_[host_id] = std::move(next);
  return Ok();
}

}  // namespace keldra::metrics::docker
