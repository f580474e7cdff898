#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/model/conflict.h"
#include "gateway/model/entities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "lib/yaml/load.h"

// Bringing existing proxy configuration into the gateway: a Traefik dynamic file, or a native
// import file that can also patch the gateway configuration and carry route requests. Either
// way the document becomes route requests applied through the gateway service's ordinary create
// and update, so an imported route is checked, stored, replicated and rendered like any other.
// A route the document names by id, or that it describes again (same host and paths, same
// redirect host, same stream port), is updated instead of duplicated.
namespace keldra::gateway::importer {

// The names a dropped import moves through in the gateway data directory.
inline constexpr std::string_view kImportFile = "gateway-import.yml";
inline constexpr std::string_view kAppliedFile = "gateway-import.applied.yml";
inline constexpr std::string_view kFailedFile = "gateway-import.failed.yml";
inline constexpr std::string_view kResultFile = "gateway-import.result.yml";
// Left in the same directory while an import that writes runs (through the API too), and kept
// when it did not end: the next start reports that import as cut (ReportCutImport).
inline constexpr std::string_view kRunningFile = "gateway-import.running.yml";

// Why an import ended without writing anything: the server began to stop (the API answers it
// as 503).
inline constexpr std::string_view kCutError =
    "import cut: the server is stopping; nothing of the document was written (import it again "
    "once the server is back)";

// The largest document imported.
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;

// Imports run one at a time, each holding its document and every route it checks; an import
// through the API while another runs is refused with this (the endpoint answers 429).
inline const Sentinel kErrImportBusy{"another import is running; try again when it has finished"};

struct ConfigPatch {
  std::optional<bool> Enabled;
  std::optional<std::vector<std::string>> DockerNetworks;
  std::optional<bool> ACMEEnabled;
  std::optional<std::string> ACMEEmail;
};

// One route request: the id it may name, and the request in the gateway API's JSON form (only
// the keys the document gave, under their canonical names).
struct ImportRoute {
  std::string RouteID;
  nlohmann::ordered_json Request = nlohmann::ordered_json::object();
  // Read from a Traefik router: one the gateway refuses is left out and listed with its reason
  // while the others go in, as the reader's warnings for such routers promise. A request the
  // document writes itself is all or nothing with the rest.
  bool FromRouter = false;
  // A router the reader left out (Request empty): listed as skipped with this reason, under
  // `Router` as its label.
  std::string Skipped;
  std::string Router;
  // Read from routers: those it stands for, and their host group. When the gateway refuses one
  // route of a group, every other route of the group is left out with it, so that no host goes
  // in without a router Traefik sent some of its requests to.
  std::vector<std::string> Routers;
  std::optional<std::size_t> Group;
};

struct ImportFile {
  std::optional<ConfigPatch> Config;
  std::vector<ImportRoute> Routes;
  std::string Format;  // "traefik" or "native"
  std::vector<std::string> Warnings;
  // The Traefik file (or section) the router routes were read from: what the routes file the
  // gateway would write after the import is judged against. Null when there is none.
  yaml::ValuePtr Traefik;
};

struct ImportRouteResult {
  std::size_t Index = 0;
  std::string Label;
  // "created", "updated", "failed", or "skipped": when another was refused, or (with Error) a
  // router the gateway refused and the import left out
  std::string Action;
  std::string RouteID;
  std::string Error;
  std::optional<nlohmann::ordered_json> Request;  // dry runs only, secrets left out
};

struct ImportResult {
  TimePoint At{};
  std::string Source;
  std::string Format;
  bool DryRun = false;
  bool Ok = false;
  std::string Error;
  std::vector<std::string> Warnings;
  std::string Config;
  std::vector<ImportRouteResult> Routes;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  std::int64_t Failed = 0;
  // Ended by a stop (Error is kCutError): nothing was written.
  bool Cut = false;
};

nlohmann::ordered_json ToJson(const ImportResult& r);

// The parts of the gateway service an import uses.
class Target {
 public:
  struct State {
    gateway::Config Config;
    std::vector<Route> Routes;  // every stored route, disabled ones included, in list order
  };

  // Keeps the target's other route writers out while it lives: an import that writes takes it
  // before it reads the state and keeps it to its last write, so that the routes it tracks stay
  // those of the store and each write is judged against them, not against a fresh read of every
  // route (which made an import of thousands of routes cost the square of their number).
  class WriteHold {
   public:
    virtual ~WriteHold() = default;
  };

  virtual ~Target() = default;
  virtual Result<State> GetState(const Context& ctx) = 0;
  virtual Status SetConfig(const Context& ctx, const Config& config) = 0;
  // Nothing held: each write judges its conflicts as an ordinary write does.
  virtual std::unique_ptr<WriteHold> HoldWrites() { return nullptr; }
  // Stores every route CheckRoute made, at once: all of them or none, whenever the process
  // stops. A route without an id is created under a new one. A `ctx` that ends before they are
  // stored (a stop) stores none. The routes as stored, in the same order.
  virtual Result<std::vector<Route>> StoreRoutes(const Context& ctx, std::vector<Route> routes) = 0;

  // The checks SetConfig would make, writing nothing.
  virtual Status CheckConfig(const Context& ctx, const Config& config) = 0;
  // The route that CreateRoute (stored null) or UpdateRoute of `stored` would write, with every
  // check those make, conflicts judged against `known` in place of the stored routes; nothing is
  // written.
  virtual Result<Route> CheckRoute(const Context& ctx, const Route* stored,
                                   const nlohmann::ordered_json& request,
                                   const RouteClaims& known) = 0;
};

// Reads a document in either format. Nothing is applied; any unknown key, wrong type, duplicate
// key or over-budget alias refuses the whole document.
Result<ImportFile> ParseImport(std::string_view data, const Context& ctx = Context::Background());

// The route request that recreates a route read from a Traefik file.
nlohmann::ordered_json RequestFromRoute(const Route& route);

// The right to run an import, held by one import at a time; released when it goes.
class ImportSlot {
 public:
  explicit ImportSlot(std::unique_lock<std::mutex> lock);
  ImportSlot(ImportSlot&&) = default;
  ImportSlot& operator=(ImportSlot&&) = default;
  ~ImportSlot();

 private:
  std::unique_lock<std::mutex> lock_;
};

// The slot, or kErrImportBusy while another import holds it. A request takes it before it reads
// its body: requests that arrive together would otherwise each hold a parsed document of up to
// the largest body before all but one were turned away.
Result<ImportSlot> TakeImportSlot();

// Import under a slot the caller took. An import that writes leaves kRunningFile in `mark_dir`
// (when given) until it ends. A `ctx` that ends (the server stopping) cuts it short: nothing is
// written, the result is Cut, and the mark stays for the next start to report.
Result<ImportResult> Import(const ImportSlot& slot, const Context& ctx, Target& target,
                            std::string_view data, bool dry_run, TimePoint now,
                            const std::filesystem::path& mark_dir = {});

// At a start: when an import left its mark in `dir`, the server stopped before that import
// ended. Logs it, writes kResultFile to say so (whether anything of it can have been written),
// and removes the mark.
void ReportCutImport(const log::Logger& logger, const std::filesystem::path& dir);

// The import through the API: fails with kErrImportBusy while another import runs, else only
// when the document does not parse (the gateway service
// answers that as a validation error); everything else is in the result. All or nothing: every
// write is checked first, and when one is refused nothing is written, the refused requests carry
// their reason, the others (and a settings patch that passed) read "skipped", and `Error` names
// every refusal. Routes read from Traefik routers are the exception: a refused one is skipped
// with its reason (and a warning) and the rest still go in; when nothing is left to write, the
// document fails with "no importable routes: " and those reasons.
Result<ImportResult> Import(const Context& ctx, Target& target, std::string_view data, bool dry_run,
                            TimePoint now);

// Imports a dropped file (waiting for an import through the API to finish first). The file is
// moved aside as kFailedFile before it is read, with a kResultFile that says the import did not
// finish; once it has, it becomes kAppliedFile, or stays kFailedFile when it could not be read
// or parsed or the check refused it (a copy without its passwords whenever it parsed), and
// kResultFile tells the outcome.
ImportResult ApplyImportFile(const Context& ctx, Target& target, const std::filesystem::path& file,
                             TimePoint now);

// How long a dropped file must stay unchanged before it is read.
inline constexpr std::chrono::seconds kSettle{2};

// Reports an import the last run left cut (ReportCutImport), then every 5 s until ctx ends:
// applies kImportFile when it appears in the directory and has settled.
void RunImportWatcher(const Context& ctx, const log::Logger& logger, Target& target,
                      const std::filesystem::path& data_dir);

}  // namespace keldra::gateway::importer
