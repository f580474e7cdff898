#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "connectors/registry/entities.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::connectors::registry {

// Storage of connector rows. Absence is db::kErrRecordNotFound, unchanged, so callers can tell it
// by identity.
class Repository {
 public:
  virtual ~Repository() = default;
  // Deleting nothing is a success.
  virtual Status DeleteByFingerprint(const Context& ctx, std::string_view fingerprint) = 0;
  virtual Result<Connector> GetByFingerprint(const Context& ctx, std::string_view fingerprint) = 0;
  virtual Result<Connector> GetByID(const Context& ctx, std::uint64_t id) = 0;
  // Every row, by id.
  virtual Result<std::vector<Connector>> List(const Context& ctx) = 0;
  // Sets status and last error; the last sync time only when `at` is not the zero time. No
  // matching row is a success.
  virtual Status UpdateLocalStatus(const Context& ctx, std::uint64_t id, std::string_view status,
                                   std::string_view last_error, TimePoint at) = 0;
  // Inserts by fingerprint (status "pending" when it has none), or updates the configuration of
  // the row holding it; the node-local status columns and the row's id and birth stay.
  virtual Status Upsert(const Context& ctx, const Connector& c) = 0;
};

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock = SystemClock());

}  // namespace keldra::connectors::registry
