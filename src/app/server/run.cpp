#include "app/server/run.h"

#include <cstdio>
#include <iostream>
#include <optional>

#include "app/config/config.h"
#include "app/database/database.h"
#include "app/database/migrate.h"
#include "app/help/help.h"
#include "app/logbuffer/buffer.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "docs/docs.h"
#include "lib/flags/flags.h"
#include "lib/log/logger.h"

namespace keldra::app::server {

namespace {

// Parses the one server flag. Returns an exit status when the process should end now.
std::optional<int> ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  flags::FlagSet set(program);
  bool* help_flag =
      set.Bool("help", false, "Show help message with environment variables description");
  auto parsed = set.Parse(args);
  if (!parsed) {
    if (parsed.error().Is(flags::kErrHelp)) {
      std::cerr << set.Usage();
      return 0;
    }
    std::cerr << parsed.error().Message() << "\n" << set.Usage();
    return 2;
  }
  if (*help_flag) {
    help::Show(std::cout);
    std::cout << std::endl;
    return 0;
  }
  return std::nullopt;
}

log::Logger NewLogger(const config::Config& cfg) {
  log::Options options;
  options.level = cfg.Debug ? log::Level::kDebug : log::Level::kInfo;
  options.caller = cfg.Debug;
  options.prefix = "corvane";
  log::Logger logger(options);
  // Every line also goes to the in-memory ring that the logs endpoint reads.
  logger.AddSink(std::make_shared<logbuffer::Sink>(logbuffer::Default()));
  return logger;
}

}  // namespace

int Run(const std::string& program, const std::vector<std::string>& args) {
  docs::RegisterDocs();
  if (auto status = ParseFlags(program, args)) return *status;

  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "Failed to load configuration: %s\n", cfg.error().Message().c_str());
    return 1;
  }

  log::Logger logger = NewLogger(*cfg);
  log::SetDefault(logger);
  const std::string_view db_type = config::DatabaseTypeName(cfg->Database.Type);
  logger.Info("Initializing dependency injection container...",
              {{"db_type", db_type}, {"db_dsn", config::MaskDSN(cfg->Database.DSN)}});
  auto db = database::Initialize(db_type, cfg->Database.DSN);
  if (!db) logger.Fatal("Failed to initialize DI container", {{"error", db.error()}});
  if (auto migrated = database::Migrate(**db); !migrated) {
    logger.Fatal("Failed to initialize DI container", {{"error", migrated.error()}});
  }
  logger.Info("Database ready", {{"database_type", db_type}});

  // The host registry with the consensus layer held disabled; this machine is row 1.
  auto consensus = cluster::raft::NewSwappableService();
  cluster::raft::Replicator replicator(consensus.get());
  auto host_repo = cluster::hosts::NewRepository(**db);
  auto node_alerts = cluster::hosts::NewNodeAlertStore(std::chrono::seconds(180));
  cluster::hosts::HostService host_service(logger, *host_repo);
  host_service.AttachRaftReplicator(&replicator);
  host_service.AttachNodeAlertSource(node_alerts.get());
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    if (auto host = host_service.RegisterOrUpdateCurrentHost(ctx); !host) {
      logger.Error("Failed to register local collector host (fixed host_id=1)",
                   {{"error", host.error()}});
    }
  }
  logger.Warn("Nothing to serve yet: this build has no HTTP server, exiting");
  return 0;
}

}  // namespace keldra::app::server
