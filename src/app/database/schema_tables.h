#pragma once

#include <vector>

#include "lib/db/schema.h"

namespace keldra::app::database {

// The tables of each automatic migration step, in the order they are migrated. Each subsystem
// adds its tables to its step as it is built; a step whose subsystem is not part of this build
// has none yet.
std::vector<db::Table> HistoricalMetricTables();
std::vector<db::Table> UserTables();
std::vector<db::Table> RefreshTokenTables();
std::vector<db::Table> ConnectorTables();
std::vector<db::Table> IconCacheTables();
std::vector<db::Table> NetBirdTables();
std::vector<db::Table> AppBackupTables();
std::vector<db::Table> InvitationTables();
std::vector<db::Table> RaftClusterTables();
std::vector<db::Table> GatewayTables();
std::vector<db::Table> BridgeTables();

}  // namespace keldra::app::database
