#include "metrics/docker/repository.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "lib/db/row.h"
#include "lib/db/sql.h"

namespace keldra::metrics::docker {

namespace {

struct Param {
  std::string name;
  std::variant<long long, double, std::string> value;
};
using Params = std::vector<Param>;

long long Signed(std::uint64_t v) { return static_cast<long long>(v); }
std::uint64_t Unsigned(const soci::row& r, std::string_view column) {
  return static_cast<std::uint64_t>(db::Int(r, column));
}

// Every column of the row except metric_timestamp, in table order.
Params Values(const DockerContainerEntity& e) {
  return {{"id", e.ID},
          {"host_id", Signed(e.HostID)},
          {"name", e.Name},
          {"image", e.Image},
          {"state", e.State},
          {"status", e.Status},
          {"ports", e.Ports},
          {"cpu_percent", e.CPUPercent},
          {"cpu_limit", e.CPULimit},
          {"cpu_percent_of_limit", e.CPUPercentOfLimit},
          {"memory_usage", Signed(e.MemoryUsage)},
          {"memory_limit", Signed(e.MemoryLimit)},
          {"memory_percent", e.MemoryPercent},
          {"network_rx", Signed(e.NetworkRx)},
          {"network_tx", Signed(e.NetworkTx)},
          {"block_read", Signed(e.BlockRead)},
          {"block_write", Signed(e.BlockWrite)},
          {"created", e.Created},
          {"finished_at", e.FinishedAt},
          {"project", e.Project},
          {"service", e.Service},
          {"labels", e.Labels},
          {"compose_config_files", e.ComposeConfigFiles},
          {"compose_working_dir", e.ComposeWorkingDir},
          {"size_rw", static_cast<long long>(e.SizeRw)},
          {"size_root_fs", static_cast<long long>(e.SizeRootFs)},
          {"mounts", e.Mounts},
          {"image_id", e.ImageID},
          {"update_available", e.UpdateAvailable ? 1LL : 0LL},
          {"update_checked", e.UpdateChecked ? 1LL : 0LL},
          {"local_digest", e.LocalDigest},
          {"remote_digest", e.RemoteDigest},
          {"image_version", e.ImageVersion},
          {"remote_version", e.RemoteVersion},
          {"newer_version", e.NewerVersion},
          {"newer_major_version", e.NewerMajorVersion}};
}

// A stable encoding of every column but the snapshot time; it never leaves the process.
std::uint64_t EntitySig(const Params& values) {
  Fnv1a h;
  for (const auto& p : values) {
    h.Add(p.name);
    h.Add("=");
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            h.Add(fmt::format("{}:", v.size()));
            h.Add(v);
          } else {
            h.Add(fmt::format("{}", v));
          }
        },
        p.value);
    h.Add(";");
  }
  return h.Sum();
}

DockerContainerEntity ReadEntity(const soci::row& r) {
  DockerContainerEntity e;
  e.ID = db::Text(r, "id");
  e.HostID = Unsigned(r, "host_id");
  e.MetricTimestamp = db::Time(r, "metric_timestamp");
  e.Name = db::Text(r, "name");
  e.Image = db::Text(r, "image");
  e.State = db::Text(r, "state");
  e.Status = db::Text(r, "status");
  e.Ports = db::Text(r, "ports");
  e.CPUPercent = db::Real(r, "cpu_percent");
  e.CPULimit = db::Real(r, "cpu_limit");
  e.CPUPercentOfLimit = db::Real(r, "cpu_percent_of_limit");
  e.MemoryUsage = Unsigned(r, "memory_usage");
  e.MemoryLimit = Unsigned(r, "memory_limit");
  e.MemoryPercent = db::Real(r, "memory_percent");
  e.NetworkRx = Unsigned(r, "network_rx");
  e.NetworkTx = Unsigned(r, "network_tx");
  e.BlockRead = Unsigned(r, "block_read");
  e.BlockWrite = Unsigned(r, "block_write");
  e.Created = db::Text(r, "created");
  e.FinishedAt = db::Text(r, "finished_at");
  e.Project = db::Text(r, "project");
  e.Service = db::Text(r, "service");
  e.Labels = db::Text(r, "labels");
  e.ComposeConfigFiles = db::Text(r, "compose_config_files");
  e.ComposeWorkingDir = db::Text(r, "compose_working_dir");
  e.SizeRw = db::Int(r, "size_rw");
  e.SizeRootFs = db::Int(r, "size_root_fs");
  e.Mounts = db::Text(r, "mounts");
  e.ImageID = db::Text(r, "image_id");
  e.UpdateAvailable = db::Bool(r, "update_available");
  e.UpdateChecked = db::Bool(r, "update_checked");
  e.LocalDigest = db::Text(r, "local_digest");
  e.RemoteDigest = db::Text(r, "remote_digest");
  e.ImageVersion = db::Text(r, "image_version");
  e.RemoteVersion = db::Text(r, "remote_version");
  e.NewerVersion = db::Text(r, "newer_version");
  e.NewerMajorVersion = db::Text(r, "newer_major_version");
  return e;
}

HistoricalDockerMetric ReadHistory(const soci::row& r) {
  HistoricalDockerMetric row;
  if (auto host = db::OptInt(r, "host_id")) row.HostID = static_cast<std::uint64_t>(*host);
  row.Timestamp = db::Time(r, "timestamp");
  row.TotalContainers = db::Int(r, "total_containers");
  row.RunningContainers = db::Int(r, "running_containers");
  row.DockerAvailable = db::Bool(r, "docker_available");
  return row;
}

void Execute(db::Session& s, const std::string& sql, Params& params) {
  soci::statement st(s.Sql());
  for (Param& p : params) {
    std::visit([&](auto& v) { st.exchange(soci::use(v, p.name)); }, p.value);
  }
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
}

std::vector<std::string> Names(const Params& params) {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p.name);
  return out;
}

DockerMetric BuildMetricFromHistorical(std::map<std::string, std::vector<DockerContainer>> groups,
                                       const HistoricalDockerMetric& row) {
  std::vector<DockerStack> stacks;
  // The map's order is byte-wise ascending, as the stacks must be.
  for (auto& [name, containers] : groups) {
    std::stable_sort(containers.begin(), containers.end(),
                     [](const auto& a, const auto& b) { return a.Name < b.Name; });
    auto running = std::count_if(containers.begin(), containers.end(),
                                 [](const auto& c) { return c.State == "running"; });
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
  for (unsigned char c : bytes) {
    h_ ^= c;
    h_ *= 1099511628211ull;
  }
}

Repository::Repository(db::Database& db, const Clock& clock)
    : db_(db),
      rows_(db, clock, kMetricsTable,
            {"total_containers", "running_containers", "docker_available"}) {}

Result<std::vector<HistoricalDockerMetric>> Repository::GetHistoricalMetrics(const Context& ctx,
                                                                             double hours) {
  return rows_.History<HistoricalDockerMetric>(ctx, hours, ReadHistory);
}

Result<std::vector<HistoricalDockerMetric>> Repository::GetHistoricalMetricsByHost(
    const Context& ctx, std::uint64_t host_id, double hours) {
  return rows_.HistoryByHost<HistoricalDockerMetric>(ctx, host_id, hours, ReadHistory);
}

Result<std::map<std::string, std::vector<DockerContainer>>> Repository::ContainersForHost(
    std::uint64_t host_id) {
  return db_.With(
      [&](db::Session& s) -> Result<std::map<std::string, std::vector<DockerContainer>>> {
        std::map<std::string, std::vector<DockerContainer>> groups;
        long long host = Signed(host_id);
        soci::row r;
        soci::statement st = (s.Sql().prepare << "SELECT * FROM docker_container_entities WHERE "
                                                 "host_id = :host_id",
                              soci::use(host, "host_id"), soci::into(r));
        if (st.execute(true)) {
          do {
            DockerContainer c = ToDockerContainer(ReadEntity(r));
            groups[ExtractStackNameFromContainerName(c.Name)].push_back(std::move(c));
          } while (st.fetch());
        }
        return groups;
      });
}

Result<DockerMetric> Repository::GetLatestMetric(const Context& ctx) {
  auto row = rows_.Latest(ctx, ReadHistory);
  if (!row) return Fail(row.error());
  std::map<std::string, std::vector<DockerContainer>> groups;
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
  auto row = rows_.Newest(host_id, ReadHistory);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<DockerMetric>();
  auto groups = ContainersForHost(host_id);
  if (!groups) return Fail(groups.error());
  return std::optional<DockerMetric>(BuildMetricFromHistorical(std::move(*groups), **row));
}

Status Repository::SaveCurrentMetric(const Context& ctx, const DockerMetric& metric,
                                     std::uint64_t host_id) {
  return SaveCurrentMetricAt(ctx, metric, host_id, rows_.GetClock().Now());
}

Status Repository::SaveCurrentMetricAt(const Context& ctx, const DockerMetric& metric,
                                       std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  std::vector<Params> rows;
  std::vector<std::string> ids;
  if (metric.Stacks) {
    for (const auto& stack : *metric.Stacks) {
      for (const auto& c : stack.Containers) {
        rows.push_back(Values(ToDockerContainerEntity(c, host_id, at)));
        ids.push_back(c.ID);
      }
    }
  }
  Signatures previous;
  {
    std::lock_guard lock(sig_mu_);
    if (auto it = last_sig_.find(host_id); it != last_sig_.end()) previous = it->second;
  }
  Signatures next;
  std::vector<Params*> changed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::uint64_t sig = EntitySig(rows[i]);
    next[ids[i]] = sig;
    auto it = previous.find(ids[i]);
    if (it == previous.end() || it->second != sig) changed.push_back(&rows[i]);
  }

  auto st = db_.InTransaction([&](db::Session& s) -> Status {
    long long host = Signed(host_id);
    long long ts = db::StoredTime(at);
    long long total = metric.TotalContainers;
    long long running = metric.RunningContainers;
    long long available = metric.DockerAvailable ? 1 : 0;
    Params history{{"host_id", host},
                   {"timestamp", ts},
                   {"total_containers", total},
                   {"running_containers", running},
                   {"docker_available", available}};
    Execute(s, db::UpsertSQL(kMetricsTable, Names(history), {"host_id", "timestamp"}, {}), history);

    if (!changed.empty()) {
      std::vector<std::string> columns = Names(*changed.front());
      columns.push_back("metric_timestamp");
      std::vector<std::string> update(columns.begin() + 2, columns.end());
      const std::string sql = db::UpsertSQL(kContainersTable, columns, {"id", "host_id"}, update);
      for (Params* row : changed) {
        Params bound = *row;
        bound.push_back({"metric_timestamp", ts});
        Execute(s, sql, bound);
      }
    }

    if (metric.DockerAvailable) {
      Params del{{"host_id", host}};
      std::string sql = "DELETE FROM docker_container_entities WHERE host_id = :host_id";
      if (!ids.empty()) {
        sql += " AND id NOT IN (";
        for (std::size_t i = 0; i < ids.size(); ++i) {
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
  if (!st) return st;
  std::lock_guard lock(sig_mu_);
  last_sig_[host_id] = std::move(next);
  return Ok();
}

}  // namespace keldra::metrics::docker
