/*
 * Turns a replicated configuration command into a row of the settings table. The registered
 * function decodes the payload, then upserts it under a time limit of its own.
 */
#include "cluster/raft/config_applier.h"

#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/payloads.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {
// Appliers bound their own database work, not the submitter's.
constexpr auto kApplyBudget = 10s;
}  // namespace

CommandApplier ConfigSetApplier(db::Database* db) {
  return [db](std::uint64_t, const Command& cmd) -> keldra::Status {
    auto p = DecodePayload<ConfigSetPayload>(cmd.Payload);
    if (!p) return Fail(p.error());
    auto [ctx, cancel] = WithTimeout(Context::Background(), kApplyBudget);
    // The row takes the command's timestamp, not the local clock, so nodes applying the same
    // command store the same time.
    return UpsertClusterConfig(ctx, *db, p->Key, p->Value, cmd.Timestamp);
  };
}

void RegisterCoreAppliers(FSM& fsm, db::Database* db) {
  if (db != nullptr) fsm.Register(command::kConfigSet, ConfigSetApplier(db));
}

}  // namespace keldra::cluster::raft
