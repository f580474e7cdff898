/*
 * Derives the lists that the rest of the program needs from one table of kind descriptors, and
 * builds the running instances from that same table. The list functions walk Descriptors() in its
 * fixed order, and two of them then sort stably into an order of their own. Kinds keeps each
 * instance beside a pointer to its descriptor, and its methods visit the instances in registry
 * order to gather what each one offers. A kind added to the table thus reaches the lists without
 * further edits here.
 */
#include "metrics/registry/registry.h"

#include <algorithm>

#include "metrics/cpu/kind.h"
#include "metrics/detail/kind.h"
#include "metrics/disk/kind.h"
#include "metrics/docker/kind.h"
#include "metrics/gpu/kind.h"
#include "metrics/memory/kind.h"
#include "metrics/network/kind.h"
#include "metrics/sensors/kind.h"

namespace keldra::metrics::registry {

namespace {

// The batch members in the order the first releases put them on the wire, which batches keep;
// the members of kinds added since follow them in registry order.
constexpr std::string_view kFirstBatchOrder[] = {"cpu",    "memory", "disk",   "network",
                                                 "docker", "gpu",    "sensors"};

// The position of the key in kFirstBatchOrder: "docker" gives 4, "gpu" gives 5. A key that is not
// listed gives 7, the array's length, so all such keys tie behind the listed ones and the stable
// sort leaves them in registry order.
std::size_t BatchRank(std::string_view key) {
  return std::find(std::begin(kFirstBatchOrder), std::end(kFirstBatchOrder), key) -
         std::begin(kFirstBatchOrder);
}

// The large tables first: the samples, then the others worked through in batches.
int SizeRank(const kind::TableDecl& t) {
  // A table that is not retained has its host_rows read on the next line, so callers must pass
  // only tables that have them, as HostOwnedTables does.
  if (t.retained) return 0;
  return t.host_rows->purge_in_batches ? 1 : 2;
}

// The names of the kinds' tables that have the flag set, in registry order.
std::vector<std::string> TableNames(bool kind::TableDecl::*flag) {
  // The flag is a pointer to a bool member of TableDecl, so one walk serves both the retained and
  // the single-key list.
  std::vector<std::string> out;
  for (const kind::Descriptor& k : Descriptors()) {
    for (const kind::TableDecl& t : k.tables) {
      if (t.*flag) out.push_back(t.table.name);
    }
  }
  return out;
}

}  // namespace

const std::vector<kind::Descriptor>& Descriptors() {
  // Built on the first call and never changed afterwards. Kinds and HostOwnedTables hold pointers
  // into this vector, which stay valid because of that. Reordering the entries changes the order
  // of migration, retention and snapshot payload.
  static const std::vector<kind::Descriptor> kinds = {
      cpu::Kind(sensors::NewCPUTemperatures),
      memory::Kind(),
      disk::Kind(),
      network::Kind(),
      gpu::Kind(),
      detail::Kind(),
      docker::Kind(),
      sensors::Kind(),
  };
  return kinds;
}

std::vector<db::Table> Tables() {
  std::vector<db::Table> out;
  for (const kind::Descriptor& k : Descriptors()) {
    for (const kind::TableDecl& t : k.tables) out.push_back(t.table);
  }
  return out;
}

std::vector<std::string> RetainedTables() { return TableNames(&kind::TableDecl::retained); }

std::vector<cluster::hosts::HostOwnedTable> HostOwnedTables() {
  std::vector<const kind::TableDecl*> owned;
  for (const kind::Descriptor& k : Descriptors()) {
    for (const kind::TableDecl& t : k.tables) {
      if (t.host_rows) owned.push_back(&t);
    }
  }
  // Must be stable, since tables of equal rank keep registry order. For example,
  // host_metric_details is declared before the docker tables but has rank 2, so it ends up behind
  // docker_metrics (0) and docker_container_entities (1).
  std::stable_sort(owned.begin(), owned.end(),
                   [](const auto* a, const auto* b) { return SizeRank(*a) < SizeRank(*b); });
  std::vector<cluster::hosts::HostOwnedTable> out;
  for (const kind::TableDecl* t : owned) out.push_back({t->table.name, *t->host_rows});
  return out;
}

std::vector<std::string> HostOwnedTableNames() {
  std::vector<std::string> out;
  for (const auto& t : HostOwnedTables()) out.push_back(t.name);
  return out;
}

std::vector<std::string> LegacySingleKeyTables() {
  return TableNames(&kind::TableDecl::legacy_single_key);
}

const std::vector<kind::BatchMember>& BatchMembers() {
  static const std::vector<kind::BatchMember> members = [] {
    std::vector<kind::BatchMember> out;
    for (const kind::Descriptor& k : Descriptors()) {
      if (k.batch) out.push_back(*k.batch);
    }
    // Moves docker (4) ahead of gpu (5), although gpu comes first in the registry.
    // LiveBatchMembers leaves out this sort, so the two lists differ in order on purpose.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return BatchRank(a.key) < BatchRank(b.key);
    });
    return out;
  }();
  return members;
}

const std::vector<std::string>& LiveBatchMembers() {
  static const std::vector<std::string> members = [] {
    std::vector<std::string> out;
    for (const kind::Descriptor& k : Descriptors()) {
      if (k.batch && k.batch->live) out.push_back(k.batch->key);
    }
    return out;
  }();
  return members;
}

// A missing sample leaves its field at zero, so the summary alone cannot tell an idle CPU from one
// that was not sampled.
CollectionSummary Summarize(const kind::Samples& samples) {
  CollectionSummary out;
  if (const auto* c = kind::Find<cpu::CPUMetric>(samples)) out.cpu_percent = c->UsagePercent;
  if (const auto* m = kind::Find<memory::MemoryMetric>(samples)) {
    out.memory_percent = m->UsagePercent;
  }
  if (const auto* d = kind::Find<docker::SnapshotContainers>(samples)) {
    out.running_containers = static_cast<int>(d->Inventory.RunningContainers);
  }
  return out;
}

Kinds::Kinds(const kind::Deps& deps) {
  // A kind without a build function gets no entry in built_, so it offers no parts, routes, relays
  // or statics. Its tables are still listed, because those come from the descriptors.
  for (const kind::Descriptor& k : Descriptors()) {
    if (k.build) built_.push_back({&k, k.build(deps)});
  }
}

Kinds::~Kinds() = default;

std::vector<kind::SnapshotPart*> Kinds::SnapshotParts() const {
  std::vector<kind::SnapshotPart*> out;
  for (const Built& b : built_) {
    if (kind::SnapshotPart* part = b.instance->Part()) out.push_back(part);
  }
  return out;
}

std::vector<kind::Route> Kinds::Routes(const log::Logger& logger,
                                       cluster::hosts::Service& hosts) const {
  std::vector<kind::Route> out;
  for (const Built& b : built_) {
    for (kind::Route& r : b.instance->Routes(logger, hosts)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::pair<std::string, kind::Relay>> Kinds::Relays() const {
  std::vector<std::pair<std::string, kind::Relay>> out;
  for (const auto& b : built_) {
    // The batch key is the name a relay is listed under, so a kind without a batch member cannot
    // have one here.
    if (!b.instance || !b.descriptor->batch) continue;
    if (auto relay = b.instance->RemoteSamples()) {
      out.emplace_back(b.descriptor->batch->key, *relay);
    }
  }
  return out;
}

Status Kinds::CheckMachine(const Context& ctx) const {
  for (const Built& b : built_) {
    kind::SnapshotPart* part = b.instance->Part();
    // The collected sample is thrown away, since only success or failure counts. Kinds that are
    // not marked for the check, or have no snapshot part, are passed over; if that leaves none,
    // the result is Ok.
    if (!b.descriptor->checks_machine || !part) continue;
    if (auto sample = part->Collect(ctx); !sample) return Fail(sample.error());
  }
  return Ok();
}

cluster::hosts::HostStatics Kinds::HostStatics(const Context& ctx, cluster::hosts::HostID host_id) {
  cluster::hosts::HostStatics out;
  // All instances add to the same struct, one after the other in registry order.
  for (const Built& b : built_) b.instance->AddStatics(ctx, host_id, out);
  return out;
}

}  // namespace keldra::metrics::registry
