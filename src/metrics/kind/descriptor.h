#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "lib/record/json.h"
#include "metrics/kind/families.h"
#include "metrics/kind/hostfiles.h"
#include "metrics/kind/snapshot_part.h"
#include "platform/hostnet/hostnet.h"

// How a metric kind declares itself, once, in its own folder: its tables and what the rest of
// the system does with them, and how it is built. The metric-kind registry lists the
// declarations; the composition root, the migration, the retention and the router read them
// there.
namespace keldra::metrics::kind {

// A table of a kind and what the rest of the system does with it.
struct TableDecl {
  db::Table table;
  // Set when its rows belong to a host (column host_id): they go when the host is removed,
  // follow it when a duplicate of this machine is merged into row 1, and are swept once their
  // host no longer exists.
  std::optional<cluster::hosts::HostRows> host_rows;
  // Rows older than the retention period are deleted (by column timestamp).
  bool retained = false;
  // Older releases keyed it by a single id column; migration gives it (host_id, timestamp).
  bool legacy_single_key = false;
};

// A host's samples: many rows, removed a batch at a time, moved with a merged host.
inline constexpr cluster::hosts::HostRows kSampleRows{
    .purge_in_batches = true, .on_merge = cluster::hosts::HostRows::OnMerge::kMove};

// The history table of a kind that samples every cycle: a host's samples, aged out by the
// retention, and keyed by (host_id, timestamp) since older releases' single id.
inline TableDecl SampleHistory(db::Table table) {
  return {.table = std::move(table),
          .host_rows = kSampleRows,
          .retained = true,
          .legacy_single_key = true};
}

// What every kind is built from.
struct Deps {
  log::Logger logger;
  db::Database& db;
  // This machine's /proc and /sys.
  Roots roots;
  // The host's root file system as seen from here (HOST_ROOT); empty when it is our own.
  std::string host_root;
  // The machine's network as the server sees it; null: the process-wide view.
  platform::hostnet::View* network = nullptr;
  // The reverse proxies' configuration directories, where applications' addresses are found.
  std::vector<std::string> traefik_dirs;
  std::vector<std::string> nginx_dirs;
  // A kind's own settings, under its name, and what it reads of later modules, under the names
  // it declares (the gateway's routes for the container kind), in the types the kind declares; a
  // kind without an entry runs on its defaults.
  std::map<std::string, std::any, std::less<>> settings;

  // The kind's settings of type T, or T{} when none were given.
  template <typename T>
  T SettingsOf(std::string_view kind) const {
    auto it = settings.find(kind);
    if (it == settings.end()) return T{};
    const T* value = std::any_cast<T>(&it->second);
    return value ? *value : T{};
  }
};

// A GET endpoint of a kind under the API root; signed-in users and other nodes may call it.
struct Route {
  std::string path;
  http::Handler handler;
};

// A sample that another node collected and sent, as JSON, did not read as a sample of the kind.
inline const Sentinel kErrUndecodableSample{"sample does not decode"};

// The member of a metric batch that carries a kind's sample, as JSON, between the nodes of a
// cluster. The kind's instance writes and stores it (its Relay).
struct BatchMember {
  std::string key;
  // A batch relayed to the live stream carries it, as this machine's own snapshot does.
  bool live = false;
};

// How a kind writes its batch member and stores the samples that other nodes collect of the
// hosts they watch.
struct Relay {
  // Stored with every batch that carries one, not once per persist interval.
  bool every_batch = false;
  // Stores the sample's JSON as the host's sample taken at `at`; kErrUndecodableSample when the
  // JSON is not one.
  std::function<Status(const Context& ctx, cluster::hosts::HostID host_id, std::string_view json,
                       Clock::TimePoint at)>
      store;
  // Whether this machine's sample among `samples` goes into its outgoing batch now; always when
  // empty.
  std::function<bool(const Samples& samples, Clock::TimePoint now)> send_gate;
  // For a kind the live stream does not carry: the JSON this machine's batch carries of its
  // sample among `samples`, or nothing this time. The live stream's member (after send_gate)
  // when empty.
  std::function<std::optional<std::string>(const Samples& samples, Clock::TimePoint now)> outgoing;
};

// A sample of type T from the JSON another node sent; kErrUndecodableSample when it is none.
template <typename T>
Result<T> DecodeSample(std::string_view json) {
  T sample;
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Fail(kErrUndecodableSample);
    if constexpr (requires { from_json(j, sample); }) {
      from_json(j, sample);
    } else {
      record::FromJson(j, sample);
    }
  } catch (const std::exception&) {
    return Fail(kErrUndecodableSample);
  }
  return sample;
}

// A kind built for this process: it owns its collector, repository and service, and outlives
// everything it hands out.
class Instance {
 public:
  virtual ~Instance() = default;
  // Its share of every snapshot of this machine; null for a kind without one.
  virtual SnapshotPart* Part() { return nullptr; }
  // Its endpoints. The host registry resolves the host a request is about and must outlive
  // them.
  virtual std::vector<Route> Routes(const log::Logger&, cluster::hosts::Service&) { return {}; }
  // Adds what its newest stored sample of the host says of the host's hardware.
  virtual void AddStatics(const Context&, cluster::hosts::HostID, cluster::hosts::HostStatics&) {}
  // How it stores samples other nodes send; none for a kind whose samples do not travel that way.
  virtual std::optional<Relay> RemoteSamples() { return std::nullopt; }
};

// One kind's declaration.
struct Descriptor {
  // The kind as logs and the registry name it.
  std::string name;
  std::vector<TableDecl> tables;
  // Its collection doubles as the start-up check that this machine can be read at all.
  bool checks_machine = false;
  // The Prometheus families its samples feed.
  std::vector<ExportedFamily> families;
  // The batch member its samples travel in; none for a kind whose samples stay on this
  // machine. A kind that travels has an instance that relays (RemoteSamples).
  std::optional<BatchMember> batch;
  // Builds the kind; empty for a kind that is only tables.
  std::function<std::unique_ptr<Instance>(const Deps&)> build;
};

}  // namespace keldra::metrics::kind
