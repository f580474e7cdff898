#pragma once

#include <chrono>
#include <optional>
#include <string>

// What keeps this node's own database from serving it, as the failures of its uses said: the
// health answer names it, so that a load balancer stops sending users to a node that would
// answer them 503. The record is the process's: one database serves a running server (a switch
// to another applies at its next start).
namespace keldra::db {

enum class StoreFaultKind {
  kUnreachable,  // no connection, or one lost (PostgreSQL down, restarting)
  kFull,         // its disk has no room for a write
  kLocked,       // another program holds the SQLite file's write lock past the busy time-out
};

struct StoreFault {
  StoreFaultKind kind = StoreFaultKind::kUnreachable;
  // The database's own words.
  std::string message;
};

// A fault other than kUnreachable stands until a write goes through (seen on SQLite), or this
// long after it was last met: a full disk fails every write, so it stands while writes are tried
// (samples are stored every 30 s), and goes once they stop failing.
inline constexpr std::chrono::seconds kStoreFaultHolds{60};

// Records a fault a use met (database.cpp calls it for every failure that says so).
void NoteStoreFault(StoreFaultKind kind, std::string message);
// A use reached the database: a fault of reaching it has ended.
void NoteStoreReached();
// A write went through: whatever fault there was has ended.
void NoteStoreWritten();
// The last fault met while it stands: kUnreachable until a later use reaches the database, any
// other until a write goes through or kStoreFaultHolds have passed without meeting it again.
std::optional<StoreFault> RecentStoreFault();

}  // namespace keldra::db
