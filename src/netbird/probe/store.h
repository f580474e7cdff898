#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "netbird/probe/types.h"

namespace keldra::netbird::probe {

inline constexpr std::string_view kKindInfra = "infra";
inline constexpr std::string_view kKindService = "service";
inline constexpr std::size_t kMaxKeyBytes = 255;

db::Table ProbesTable();

// What a service row says about the service it checks.
struct Extra {
  std::string URL, Mode, Auth;
};
constexpr auto Fields(record::Of<Extra>) {
  return std::tuple{record::F("url", &Extra::URL), record::F("mode", &Extra::Mode),
                    record::F("auth", &Extra::Auth)};
}

struct Check {
  std::string Target, Endpoint;
  Result Value;
};
constexpr auto Fields(record::Of<Check>) {
  return std::tuple{record::F("target", &Check::Target), record::F("endpoint", &Check::Endpoint),
                    record::F("result", &Check::Value)};
}

struct ServiceCheck {
  std::string Domain, Endpoint, URL, Mode, Auth;
  Result Value;
};
// The endpoint is left out while it is the URL's (empty).
constexpr auto Fields(record::Of<ServiceCheck>) {
  return std::tuple{record::F("domain", &ServiceCheck::Domain),
                    record::F("endpoint", &ServiceCheck::Endpoint, record::kOmitEmpty),
                    record::F("url", &ServiceCheck::URL),
                    record::F("mode", &ServiceCheck::Mode),
                    record::F("auth", &ServiceCheck::Auth),
                    record::F("result", &ServiceCheck::Value)};
}

// One node's probe results as it sends them to the others (the "netbird_probes" member of its
// metric batch).
struct Report {
  std::string Node, Site;
  Time At{};
  std::vector<Check> Infra;
  std::vector<ServiceCheck> Services;
};
constexpr auto Fields(record::Of<Report>) {
  return std::tuple{record::F("node", &Report::Node), record::F("site", &Report::Site),
                    record::F("at", &Report::At), record::F("infra", &Report::Infra),
                    record::F("services", &Report::Services, record::kOmitEmpty)};
}

std::string EncodeReport(const Report& r);
keldra::Result<Report> DecodeReport(std::string_view text);

struct NodeInfra {
  std::string Node, Site;
  std::vector<Check> Checks;
};
constexpr auto Fields(record::Of<NodeInfra>) {
  return std::tuple{record::F("node", &NodeInfra::Node), record::F("site", &NodeInfra::Site),
                    record::F("checks", &NodeInfra::Checks)};
}

struct NodeResult {
  std::string Node, Site;
  Result Value;
};
constexpr auto Fields(record::Of<NodeResult>) {
  return std::tuple{record::F("node", &NodeResult::Node), record::F("site", &NodeResult::Site),
                    record::F("result", &NodeResult::Value)};
}

struct ServiceProbes {
  std::string Domain, URL, Mode, Auth;
  std::optional<std::uint64_t> HostID;
  std::vector<NodeResult> Results;
};
constexpr auto Fields(record::Of<ServiceProbes>) {
  return std::tuple{
      record::F("domain", &ServiceProbes::Domain),  record::F("url", &ServiceProbes::URL),
      record::F("mode", &ServiceProbes::Mode),      record::F("auth", &ServiceProbes::Auth),
      record::F("host_id", &ServiceProbes::HostID), record::F("results", &ServiceProbes::Results)};
}

nlohmann::ordered_json ToJSON(const Check& c);
nlohmann::ordered_json ToJSON(const NodeInfra& n);
nlohmann::ordered_json ToJSON(const NodeResult& n);
nlohmann::ordered_json ToJSON(const ServiceProbes& s);

// The fresh probe results of every node: the infrastructure checks per node and the service
// probes per service.
struct FreshProbes {
  std::vector<NodeInfra> Infra;
  std::vector<ServiceProbes> Services;
};

// The probe results of every node, as the views read them.
class Reader {
 public:
  virtual ~Reader() = default;
  // Both kinds from one read of the results.
  virtual keldra::Result<FreshProbes> ReadFresh(const Context& ctx) = 0;
};

using Key = std::pair<std::string, std::string>;  // target, endpoint

// The latest result of every probe, per node and target, in table netbird_probes. This node's
// rows carry the failure streak and an hourly success ring; other nodes' rows are replaced whole
// from their reports. No lock of its own: the database keeps it consistent.
class Store : public Reader {
 public:
  explicit Store(db::Database* db, std::function<Time()> now = {})
      : db_(db), now_(std::move(now)) {}

  // Stores one result of this node; answers whether it differs from the previous one in a way
  // the other nodes should hear about soon. The changed flag is valid also on a write error.
  std::pair<bool, Status> PutLocal(const Context& ctx, std::string_view node, std::string_view site,
                                   std::string_view kind, std::string_view target,
                                   std::string_view endpoint, const std::optional<Extra>& extra,
                                   Result result, Time at);
  keldra::Result<Report> MakeReport(const Context& ctx, std::string_view node,
                                    std::string_view site, Time at);
  // Replaces the sender's rows, unless a newer report of it is stored already.
  Status Replace(const Context& ctx, const Report& report);

  keldra::Result<FreshProbes> ReadFresh(const Context& ctx) override;
  keldra::Result<std::vector<NodeInfra>> Infra(const Context& ctx);
  keldra::Result<std::vector<ServiceProbes>> Services(const Context& ctx);

  keldra::Result<long long> PruneLocal(const Context& ctx, std::string_view node,
                                       std::string_view site, std::string_view kind,
                                       const std::set<Key>& keep);
  keldra::Result<long long> DeleteTarget(const Context& ctx, std::string_view node,
                                         std::string_view site, std::string_view kind,
                                         std::string_view target);
  Status DeleteNode(const Context& ctx, std::string_view node, std::string_view site);
  // Deletes other nodes' rows older than an hour.
  Status PruneStale(const Context& ctx, std::string_view node, std::string_view site, Time now);

  // A row of table netbird_probes; its columns are declared below the class.
  struct Row {
    std::string Node, Site, Kind, Target, Endpoint, Extra, Result, Ring;
    Time UpdatedAt{};
    std::optional<Time> ReceivedAt;
  };
  keldra::Result<std::vector<Row>> Local(const Context& ctx, std::string_view node,
                                         std::string_view site);
  Status DeleteRow(const Context& ctx, const Row& row);

 private:
  Time Now() const;
  keldra::Result<std::vector<Row>> Fresh(const Context& ctx);

  db::Database* db_;
  std::function<Time()> now_;
};

constexpr auto Fields(record::Of<Store::Row>) {
  using Row = Store::Row;
  constexpr unsigned kKey = record::kKey | record::kNotNull;
  return std::tuple{
      record::F("node", &Row::Node, kKey),         record::F("site", &Row::Site, kKey),
      record::F("kind", &Row::Kind, kKey),         record::F("target", &Row::Target, kKey),
      record::F("endpoint", &Row::Endpoint, kKey), record::F("extra", &Row::Extra),
      record::F("result", &Row::Result),           record::F("ring", &Row::Ring),
      record::F("updated_at", &Row::UpdatedAt),    record::F("received_at", &Row::ReceivedAt)};
}

}  // namespace keldra::netbird::probe
