#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "gateway/model/entities.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

// Storage of the gateway's replicated tables on this node. Nothing here replicates: with the
// consensus layer on, the command appliers of every node call these; with it off the gateway
// service does. Every node thus holds the same rows, keyed by route id and block id.
namespace keldra::gateway {

// A row's store id and time of change: every write stamps a new time.
struct RouteVersion {
  std::uint64_t ID = 0;
  TimePoint UpdatedAt{};
};

// Routes. An unknown route id reads as db::kErrRecordNotFound, unchanged.
class Repository {
 public:
  virtual ~Repository() = default;
  // Deleting an unknown route is a success.
  virtual Status DeleteByRouteID(const Context& ctx, std::string_view route_id) = 0;
  virtual Result<Route> GetByRouteID(const Context& ctx, std::string_view route_id) = 0;
  // Every row, disabled routes and NetBird tombstones included, by domain, path prefix, id.
  virtual Result<std::vector<Route>> List(const Context& ctx) = 0;
  // A short text that changes whenever a row is added, removed or written (every write stamps
  // its time of change), read without reading the rows: a reader that keeps what it made of the
  // rows reads them again only when it changes. Empty: this store cannot tell, read them.
  virtual Result<std::string> ChangeMark(const Context&) { return std::string(); }
  // The version of every row, by id, into `out` (emptied first; the room it had is kept, for a
  // reader that compares thousands of versions on every change): a reader that keeps the rows
  // reads again only those whose version moved (GetByID), without reading the others.
  virtual Status Versions(const Context& ctx, std::vector<RouteVersion>& out);
  // The rows NetBird publishing may look after, in List's order: every row exposed through
  // NetBird, holding a publishing state or marked for deletion there, and perhaps a few that are
  // not. Publishing asks after every change of the table, and most tables expose nothing through
  // NetBird, so the database picks them out rather than every row being read.
  virtual Result<std::vector<Route>> ListPublishing(const Context& ctx);
  // One row by its store id; db::kErrRecordNotFound when there is none.
  virtual Result<Route> GetByID(const Context& ctx, std::uint64_t id);
  // The rows that may claim what `route` claims, in List's order: every row that shares one of
  // its host names, or its stream port, and perhaps a few that do not. DomainConflict over them
  // answers what it answers over every row, so that one write is checked without reading them
  // all.
  virtual Result<std::vector<Route>> Claimants(const Context& ctx, const Route& route);
  // The number of rows, and the stretch of List's order that starts at `offset` (at most `limit`
  // rows): a page of the overview reads only its own rows.
  virtual Result<std::int64_t> Count(const Context& ctx);
  virtual Result<std::vector<Route>> ListPage(const Context& ctx, std::int64_t offset,
                                              std::int64_t limit);
  // Replaces only the publishing state (NULL when absent); an unknown route is left alone.
  virtual Status SetNetBirdState(const Context& ctx, std::string_view route_id,
                                 const std::optional<NetBirdState>& state) = 0;
  // Inserts by route id, or updates every column of the existing row but its id, route id,
  // creation time and publishing state. The caller's record is not changed.
  virtual Status Upsert(const Context& ctx, const Route& route) = 0;
  // Upserts each route as Upsert does, in one transaction: all of them are stored or none,
  // whenever the process stops. A `ctx` that ends before the transaction commits stores none.
  virtual Status UpsertAll(const Context& ctx, const std::vector<Route>& routes);
};

// The most blocks the table holds: a block of a new id is refused once it is full.
inline constexpr long long kBlockListCap = 1024;
// The refusal of a block of a new id when the table is full.
std::string BlockListFullReason();

// Blocks.
class BlockRepository {
 public:
  virtual ~BlockRepository() = default;
  // Deleting an unknown block is a success.
  virtual Status DeleteBlockByBlockID(const Context& ctx, std::string_view block_id) = 0;
  // Every row, expired ones included, newest first.
  virtual Result<std::vector<Block>> ListBlocks(const Context& ctx) = 0;
  // Inserts by block id, or updates the existing row but its id, block id and creation time.
  virtual Status UpsertBlock(const Context& ctx, const Block& block) = 0;
  // Whether the block of this id may be written with at most `cap` rows in the table: it is
  // there already, or there is room for one more.
  virtual Result<bool> RoomFor(const Context& ctx, std::string_view block_id, long long cap) = 0;
  // Deletes the oldest blocks imported from other sites until at most `keep` rows remain (never
  // a block of this cluster's own). Failures are ignored: trimming is best effort.
  virtual void TrimImportedBlocks(const Context& ctx, long long keep) = 0;
};

// Both stamp times from the clock (the appliers pass the command clock, so every node stores the
// same times).
std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock = SystemClock());
std::unique_ptr<BlockRepository> NewBlockRepository(db::Database& db,
                                                    const Clock& clock = SystemClock());

}  // namespace keldra::gateway
