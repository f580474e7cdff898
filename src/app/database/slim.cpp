/*
 * Shrinks a metrics database by deleting old-format network rows and, in offline mode, dropping
 * unused CPU columns and compacting the storage. Slim does the work and reports through an
 * optional callback; RunSlimCLI parses the arguments, opens the configured database, calls Slim
 * and prints the result. Compaction comes last so that it can give back the space freed by the
 * earlier stages.
 */
#include "app/database/slim.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "app/config/config.h"
#include "app/database/database.h"
#include "lib/db/schema.h"
#include "lib/flags/flags.h"
#include "metrics/cpu/entities.h"
#include "metrics/cpu/repository.h"
#include "metrics/network/entities.h"
#include "metrics/network/repository.h"

namespace keldra::app::database {

namespace {

using namespace std::chrono_literals;

constexpr auto kProgressEvery = 5s;

Result<bool> Exists(db::Database& db, std::string_view table) {
  return db.With([&](db::Session& s) { return db::TableExists(s, table); });
}

}  // namespace

// Returns either the full result or the first error, so counts gathered before a failure are not
// reported. Cancellation is checked before each batch, each column and the compaction, not inside
// them.
Result<SlimResult> Slim(const Context& ctx, db::Database& db, bool offline,
                        const SlimProgress& progress) {
  SlimResult res;
  auto report = [&](const std::string& msg) {
    if (progress) progress(msg);
  };
  const bool postgres = db.GetDialect() == db::Dialect::kPostgres;

  const std::string network(metrics::network::kTableName);
  const std::string cpu(metrics::cpu::kTableName);
  auto has_network = Exists(db, network);
  if (!has_network) return Fail(Wrap("delete old network rows", has_network.error()));
  if (*has_network) {
    auto last_report = std::chrono::steady_clock::now();
    // Ends on the first batch that deletes nothing: with a batch size of 100, 250 old rows would
    // take calls returning 100, 100, 50 and 0.
    for (;;) {
      if (auto st = ctx.Err(); !st) return Fail(st.error());
      auto deleted = metrics::network::DeleteOldFormatSamples(db, kSlimBatch);
      if (!deleted) return Fail(Wrap("delete old network rows", deleted.error()));
      res.network_rows_deleted += *deleted;
      if (*deleted == 0) break;
      if (std::chrono::steady_clock::now() - last_report > kProgressEvery) {
        report(fmt::format("{}: {} old-format rows deleted so far", network,
                           res.network_rows_deleted));
        last_report = std::chrono::steady_clock::now();
      }
    }
    report(fmt::format("{}: {} old-format rows deleted", network, res.network_rows_deleted));
  }
  if (!offline) return res;

  for (std::string_view column : metrics::cpu::kUnusedColumns) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    const std::string dropped = fmt::format("{}.{}", cpu, column);
    auto has = metrics::cpu::HasUnusedColumn(db, column);
    if (!has) return Fail(Wrap("drop " + dropped, has.error()));
    // A column that is already gone is skipped and not listed as dropped, so the command can be
    // repeated.
    if (!*has) continue;
    report(fmt::format("{}: dropping unused column {}", cpu, column));
    if (auto st = metrics::cpu::DropUnusedColumn(db, column); !st) {
      return Fail(Wrap("drop " + dropped, st.error()));
    }
    res.dropped_columns.push_back(dropped);
  }

  report("compacting the database (this can take minutes on a large one)");
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::string vacuum = "VACUUM";
  if (postgres) {
    // Only the tables that are there: a full vacuum naming a missing table fails as a whole.
    std::vector<std::string> tables;
    for (const std::string& table : {network, cpu}) {
      auto exists = Exists(db, table);
      if (!exists) return Fail(Wrap("vacuum", exists.error()));
      if (*exists) tables.push_back(table);
    }
    // With neither table present no statement is run, because VACUUM FULL without names would
    // rewrite every table of the PostgreSQL database.
    vacuum = tables.empty() ? "" : fmt::format("VACUUM FULL {}", fmt::join(tables, ", "));
  }
  if (!vacuum.empty()) {
    if (auto st = db.Exec(vacuum); !st) return Fail(Wrap("vacuum", st.error()));
  }
  res.compacted = true;
  return res;
}

// Returns 0 on success or when help was asked for, 2 for bad arguments, and 1 when loading the
// configuration, opening the database or slimming it fails.
int RunSlimCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet set("db-slim");
  bool* offline = set.Bool("offline", false,
                           "also drop unused columns and compact the database (stop keldra first)");
  if (auto parsed = set.Parse(args); !parsed) {
    if (parsed.error().Is(flags::kErrHelp)) {
      err << set.Usage();
      return 0;
    }
    err << parsed.error().Message() << "\n" << set.Usage();
    return 2;
  }

  auto cfg = config::Load();
  if (!cfg) {
    err << "db-slim: config: " << cfg.error().Message() << "\n";
    return 1;
  }
  const std::string_view type = config::DatabaseTypeName(cfg->Database.Type);
  auto db = Initialize(type, cfg->Database.DSN);
  if (!db) {
    err << "db-slim: open database: " << db.error().Message() << "\n";
    return 1;
  }
  out << fmt::format("db-slim: {} database, offline={}", type, *offline) << std::endl;

  // std::endl flushes each message, so progress shows during the long stages even when the output
  // is piped.
  auto res = Slim(Context::Background(), **db, *offline,
                  [&out](const std::string& msg) { out << msg << std::endl; });
  if (!res) {
    err << "db-slim: " << res.error().Message() << "\n";
    return 1;
  }
  out << fmt::format(
             "db-slim: done \u2014 {} network rows removed, columns dropped: [{}], "
             "compacted: {}",
             res->network_rows_deleted, fmt::join(res->dropped_columns, " "), res->compacted)
      << std::endl;
  return 0;
}

}  // namespace keldra::app::database
