#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/schema.h"
#include "lib/log/logger.h"
#include "metrics/kind/descriptor.h"

// The metric-kind registry: every kind, declared in its own folder, listed once here. The
// migration, the retention, the host registry's cascade, the composition root, the router and
// the collection read the kinds from here and name none of them.
namespace keldra::metrics::registry {

// Every kind once, in the order their tables are migrated, their samples make up the snapshot's
// payload and retention visits their tables.
const std::vector<kind::Descriptor>& Descriptors();

// Every table of the kinds, in the order they are migrated.
std::vector<db::Table> Tables();
// The tables whose rows retention deletes once they are older than the retention period, in the
// order it visits them.
std::vector<std::string> RetainedTables();
// The kinds' tables whose rows belong to a host: the samples, then their other large tables, then
// the small ones. Removing a host, and merging a duplicate of this machine, work through them in
// this order, before the other subsystems' host-owned tables; the sweep for rows of hosts that no
// longer exist too.
std::vector<cluster::hosts::HostOwnedTable> HostOwnedTables();
std::vector<std::string> HostOwnedTableNames();
// The tables that older releases keyed by a single id column, in the order migration rekeys them.
std::vector<std::string> LegacySingleKeyTables();

// The kinds' members of a metric batch, in the order a batch carries them.
const std::vector<kind::BatchMember>& BatchMembers();
// The kinds' members that a batch relayed to the live stream carries, in the order of the
// kinds (as in the snapshot's payload).
const std::vector<std::string>& LiveBatchMembers();

// What the collection's log line says of a snapshot; zero for a kind without a sample.
struct CollectionSummary {
  double cpu_percent = 0;
  double memory_percent = 0;
  int running_containers = 0;
};
CollectionSummary Summarize(const kind::Samples& samples);

// The kinds of this process, built in registry order from the shared dependencies, which must
// outlive them. They tell the host listings a host's static hardware facts.
class Kinds final : public cluster::hosts::StaticHardwareSource {
 public:
  explicit Kinds(const kind::Deps& deps);
  ~Kinds() override;
  Kinds(const Kinds&) = delete;
  Kinds& operator=(const Kinds&) = delete;

  // The kinds' shares of the snapshot, in registry order.
  std::vector<kind::SnapshotPart*> SnapshotParts() const;
  // The kinds' endpoints, in registry order; the host registry must outlive them.
  std::vector<kind::Route> Routes(const log::Logger& logger, cluster::hosts::Service& hosts) const;
  // How the kinds write and store their batch members, by member, in registry order.
  std::vector<std::pair<std::string, kind::Relay>> Relays() const;
  // Reads this machine once through the kinds whose collection doubles as that check; the first
  // failure.
  Status CheckMachine(const Context& ctx) const;

  cluster::hosts::HostStatics HostStatics(const Context& ctx,
                                          cluster::hosts::HostID host_id) override;

 private:
  struct Built {
    const kind::Descriptor* descriptor;
    std::unique_ptr<kind::Instance> instance;
  };
  std::vector<Built> built_;
};

}  // namespace keldra::metrics::registry
