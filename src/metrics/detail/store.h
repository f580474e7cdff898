#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/time.h"

namespace keldra::metrics::detail {

// A stored document: its JSON text and when it was last written.
struct Document {
  std::string data;
  db::TimePoint updated_at;
};

// Keeps, per host and kind, the newest detail document (table host_metric_details). Samples
// arrive every persist interval while details rarely change, so an unchanged document is not
// written again for 10 minutes; after that it is rewritten once so that its updated_at stays
// fresh. What counts as unchanged is the FNV-1a hash of the caller's fingerprint, or of the JSON
// text when there is none. The write gate lives in memory, per store: every process start, and
// every store, writes each document once before the gate applies. The store logs nothing;
// callers log its errors.
class Store {
 public:
  // A null database makes a store that writes nothing and finds nothing. The clock stamps
  // updated_at and times the gate.
  explicit Store(db::Database* db, const Clock& clock = SystemClock());

  // How long an unchanged document is not written again.
  static constexpr std::chrono::minutes kRewriteAfter{10};

  // Stores `value` as the host's document of `kind` (at most 16 characters), unless its hash
  // equals the last written one and that write is less than 10 minutes old. A failed write
  // leaves the gate as it was, so the next call tries again.
  Status Save(const Context& ctx, std::uint64_t host_id, std::string_view kind,
              std::string_view fingerprint, const nlohmann::ordered_json& value);

  // The host's document of `kind` as stored; none (and no error) when there is none.
  Result<std::optional<Document>> LoadDocument(const Context& ctx, std::uint64_t host_id,
                                               std::string_view kind);

  // Every host's document of `kind`, by host id.
  Result<std::map<std::uint64_t, Document>> LoadAll(const Context& ctx, std::string_view kind);

  // Reads the host's document of `kind` into `destination` (anything nlohmann can convert to,
  // through from_json). Answers when it was written, none when there is none; a document that
  // does not decode is an error and leaves `destination` as it was.
  template <typename T>
  Result<std::optional<db::TimePoint>> Load(const Context& ctx, std::uint64_t host_id,
                                            std::string_view kind, T& destination);

 private:
  struct GateEntry {
    std::uint64_t hash = 0;
    Clock::TimePoint at;
  };

  db::Database* db_;
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::string>, GateEntry, std::less<>> written_;
};

std::unique_ptr<Store> NewStore(db::Database* db, const Clock& clock = SystemClock());

// The standard 64-bit FNV-1a hash.
std::uint64_t FNV1a64(std::string_view bytes);

template <typename T>
Result<std::optional<db::TimePoint>> Store::Load(const Context& ctx, std::uint64_t host_id,
                                                 std::string_view kind, T& destination) {
  auto doc = LoadDocument(ctx, host_id, kind);
  if (!doc) return Fail(doc.error());
  if (!doc->has_value()) return std::optional<db::TimePoint>();
  using Json = std::conditional_t<std::is_same_v<T, nlohmann::ordered_json>, nlohmann::ordered_json,
                                  nlohmann::json>;
  try {
    T decoded = Json::parse((*doc)->data).template get<T>();
    destination = std::move(decoded);
  } catch (const std::exception& e) {
    return Failf("decode {} detail of host {}: {}", kind, host_id, e.what());
  }
  return std::optional<db::TimePoint>((*doc)->updated_at);
}

}  // namespace keldra::metrics::detail
