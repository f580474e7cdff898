/*
 * Saves and reads detail documents, with an in-memory gate in front of the writes. Save checks the
 * kind, encodes the JSON, hashes it or the fingerprint, asks the gate, upserts the row and only
 * then records the write in the gate. The load methods bypass the gate and read the table, so they
 * also see what other stores wrote. The mutex guards the gate map alone and is not held during
 * database work.
 */
#include "metrics/detail/store.h"

#include "lib/record/row.h"
#include "metrics/detail/entities.h"

namespace keldra::metrics::detail {
namespace {

// Compared with size(), so it counts bytes.
constexpr std::size_t kMaxKindLength = 16;

}  // namespace

// XORs each byte in before multiplying, which is what sets FNV-1a apart from FNV-1. The unsigned
// char keeps bytes above 127 from being sign-extended, and the product wraps modulo 2^64 by
// design. Empty input returns the starting value.
std::uint64_t FNV1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Keeps the pointer and the clock reference without owning them, so both must outlive the store.
Store::Store(db::Database* db, const Clock& clock) : db_(db), clock_(clock) {}

std::unique_ptr<Store> NewStore(db::Database* db, const Clock& clock) {
  return std::make_unique<Store>(db, clock);
}

Status Store::Save(const Context& ctx, std::uint64_t host_id, std::string_view kind,
                   std::string_view fingerprint, const nlohmann::ordered_json& value) {
  // Comes before the checks, so without a database even an invalid kind answers Ok.
  if (db_ == nullptr) return Ok();
  if (kind.empty() || kind.size() > kMaxKindLength) {
    return Failf("metric detail kind \"{}\" must have 1 to {} characters", std::string(kind),
                 kMaxKindLength);
  }
  std::string data;
  try {
    // dump() throws on strings that are not valid UTF-8; the catch turns that into a failed
    // Status.
    data = value.dump();
  } catch (const std::exception& e) {
    return Failf("encode {} detail of host {}: {}", kind, host_id, e.what());
  }
  const std::uint64_t hash = FNV1a64(fingerprint.empty() ? std::string_view(data) : fingerprint);
  // Read once, so the stored updated_at and the gate entry carry the same time.
  const Clock::TimePoint now = clock_.Now();
  auto key = std::make_pair(host_id, std::string(kind));
  {
    std::lock_guard lock(mu_);
    auto it = written_.find(key);
    if (it != written_.end() && it->second.hash == hash && now - it->second.at < kRewriteAfter) {
      return Ok();
    }
  }
  // Checked after the gate, so a cancelled context still gets Ok for an unchanged document.
  if (auto err = ctx.Err(); !err) return err;

  static const std::string sql =
      record::UpsertSQL<HostMetricDetail>(kTableName, record::PrimaryKey<HostMetricDetail>());
  auto st = db_->With([&](db::Session& s) -> Status {
    // The kind is copied out of key, which is still needed whole for the gate entry below.
    record::Write(
        s, sql,
        HostMetricDetail{.HostID = host_id, .Kind = key.second, .Data = data, .UpdatedAt = now});
    return Ok();
  });
  if (!st) return st;

  std::lock_guard lock(mu_);
  written_[std::move(key)] = GateEntry{hash, now};
  return Ok();
}

Result<std::optional<Document>> Store::LoadDocument(const Context& ctx, std::uint64_t host_id,
                                                    std::string_view kind) {
  if (db_ == nullptr) return std::optional<Document>();
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return db_->Read([&](db::Session& s) -> Result<std::optional<Document>> {
    // soci::use refers to these locals, so they must live until the statement has run.
    long long host = static_cast<long long>(host_id);
    std::string kind_text(kind);
    soci::row r;
    s.Sql() << "SELECT " + record::SelectList<HostMetricDetail>() + " FROM " +
                   std::string(kTableName) + " WHERE host_id = :host_id AND kind = :kind",
        soci::use(host, "host_id"), soci::use(kind_text, "kind"), soci::into(r);
    if (!s.Sql().got_data()) return std::optional<Document>();
    auto row = record::ReadRow<HostMetricDetail>(r);
    return std::optional<Document>(
        Document{.data = std::move(row.Data), .updated_at = row.UpdatedAt});
  });
}

Result<std::map<std::uint64_t, Document>> Store::LoadAll(const Context& ctx,
                                                        std::string_view kind) {
  using Out = std::map<std::uint64_t, Document>;
  if (db_ == nullptr) return Out{};
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return db_->Read([&](db::Session& s) -> Result<Out> {
    std::string kind_text(kind);
    // The rowset fetches while it is iterated, so kind_text must outlive the loop.
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT " + record::SelectList<HostMetricDetail>() + " FROM " +
                                std::string(kTableName) + " WHERE kind = :kind",
         soci::use(kind_text, "kind"));
    Out out;
    for (const soci::row& r : rows) {
      auto row = record::ReadRow<HostMetricDetail>(r);
      // The primary key is (host_id, kind), so within one kind no host overwrites another's entry.
      out[row.HostID] = Document{.data = std::move(row.Data), .updated_at = row.UpdatedAt};
    }
    return out;
  });
}

}  // namespace keldra::metrics::detail
