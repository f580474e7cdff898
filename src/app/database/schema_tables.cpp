#include "app/database/schema_tables.h"

namespace keldra::app::database {

std::vector<db::Table> HistoricalMetricTables() { return {}; }

// Subsystems not part of this build yet.
std::vector<db::Table> UserTables() { return {}; }
std::vector<db::Table> RefreshTokenTables() { return {}; }
std::vector<db::Table> ConnectorTables() { return {}; }
std::vector<db::Table> IconCacheTables() { return {}; }
std::vector<db::Table> NetBirdTables() { return {}; }
std::vector<db::Table> AppBackupTables() { return {}; }
std::vector<db::Table> InvitationTables() { return {}; }
std::vector<db::Table> RaftClusterTables() { return {}; }
std::vector<db::Table> GatewayTables() { return {}; }
std::vector<db::Table> BridgeTables() { return {}; }

}  // namespace keldra::app::database
