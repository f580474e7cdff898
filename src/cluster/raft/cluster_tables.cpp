/*
 * Declares the tables for advertised peers and join tokens, lists them with the config table as
 * the cluster state, and reads them back. Each lookup checks the context, then runs one SELECT
 * inside db.With and turns the row into a plain value. Nothing here writes rows. NULL columns are
 * caught through SOCI indicators, so they become empty text or leave a field at its default.
 */
#include "cluster/raft/cluster_tables.h"

#include "cluster/raft/config_store.h"
#include "lib/base/strings.h"
#include "lib/db/time.h"

namespace keldra::cluster::raft {

// The key is the pair, so one node id may appear under several clusters, and a lookup needs both
// parts. Only the key columns are NOT NULL; readers must expect NULL in the rest.
db::Table PeerNodeAdvertiseTable() {
  using db::ColumnType;
  return db::Table{
      .name = "peer_node_advertise",
      .columns =
          {
              {.name = "cluster_id", .type = ColumnType::kText, .not_null = true},
              {.name = "node_id", .type = ColumnType::kText, .not_null = true},
              {.name = "url", .type = ColumnType::kText},
              {.name = "capabilities", .type = ColumnType::kText},
              {.name = "updated_at", .type = ColumnType::kTime},
          },
      .primary_key = {"cluster_id", "node_id"},
  };
}

// Rows are keyed by the token's hash, and a lookup takes that hash. A NULL consumed_at or
// expires_at is allowed and reaches the reader as an unset field.
db::Table ClusterJoinTokensTable() {
  using db::ColumnType;
  return db::Table{
      .name = "cluster_join_tokens",
      .columns =
          {
              {.name = "token_hash", .type = ColumnType::kText, .not_null = true},
              {.name = "expires_at", .type = ColumnType::kTime},
              {.name = "created_by", .type = ColumnType::kInteger},
              {.name = "created_at", .type = ColumnType::kTime},
              {.name = "consumed_at", .type = ColumnType::kTime},
              {.name = "by_node_id", .type = ColumnType::kText},
              {.name = "by_node_addr", .type = ColumnType::kText},
          },
      .primary_key = {"token_hash"},
      .indexes =
          {
              {.name = "idx_cluster_join_tokens_expires_at", .columns = {"expires_at"}},
              {.name = "idx_cluster_join_tokens_created_by", .columns = {"created_by"}},
              {.name = "idx_cluster_join_tokens_consumed_at", .columns = {"consumed_at"}},
          },
  };
}

std::vector<db::Table> ClusterStateTables() {
  return {ClusterConfigTable(), PeerNodeAdvertiseTable(), ClusterJoinTokensTable()};
}

// Only the outer blanks are trimmed here, before the split at commas; a capability word holding a
// comma would therefore come back as two.
std::vector<std::string> SplitCSV(std::string_view text) {
  return strings::SplitList(strings::Trim(text), ",");
}

// Answers an empty string both when the peer has no row and when its url is NULL or empty, so a
// caller cannot tell these apart; LookupPeer can show whether the row exists.
Result<std::string> LookupPeerURL(const Context& ctx, db::Database& db,
                                  const std::string& cluster_id, const std::string& node_id) {
  // The context is looked at once, before the database is entered; a cancellation that comes
  // during the query is not noticed here.
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db.With([&](db::Session& s) -> Result<std::string> {
    // SOCI binds these variables by reference, so they have to stay alive until execute has run.
    std::string c = cluster_id, n = node_id, url;
    soci::indicator ind = soci::i_null;
    soci::statement st =
        (s.Sql().prepare
             << "SELECT url FROM peer_node_advertise WHERE cluster_id = :c AND node_id = :n",
         soci::use(c, "c"), soci::use(n, "n"), soci::into(url, ind));
    if (!st.execute(true) || ind != soci::i_ok) return std::string();
    return url;
  });
}

namespace {

// PeerOfRow reads these columns by position, 0 to 4: a change to their order or number has to be
// made there too.
constexpr std::string_view kPeerColumns =
    "SELECT cluster_id, node_id, url, capabilities, updated_at FROM peer_node_advertise";

PeerAdvertise PeerOfRow(const soci::row& r) {
  PeerAdvertise p;
  p.ClusterID = r.get<std::string>(0);
  p.NodeID = r.get<std::string>(1);
  // Reading a NULL column with get throws in SOCI, so the indicator is asked first, here and for
  // the two columns below.
  p.URL = r.get_indicator(2) == soci::i_ok ? r.get<std::string>(2) : "";
  p.Capabilities = SplitCSV(r.get_indicator(3) == soci::i_ok ? r.get<std::string>(3) : "");
  if (r.get_indicator(4) == soci::i_ok) p.UpdatedAt = db::FromStoredTime(r.get<long long>(4));
  return p;
}

}  // namespace

Result<std::optional<PeerAdvertise>> LookupPeer(const Context& ctx, db::Database& db,
                                                const std::string& cluster_id,
                                                const std::string& node_id) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db.With([&](db::Session& s) -> Result<std::optional<PeerAdvertise>> {
    std::string c = cluster_id, n = node_id;
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << std::string(kPeerColumns) + " WHERE cluster_id = :c AND node_id = :n",
         soci::use(c, "c"), soci::use(n, "n"));
    // The primary key allows at most one row for the pair, so the first is the answer; an empty
    // result falls through to the empty optional.
    for (const soci::row& r : rows) return std::optional<PeerAdvertise>(PeerOfRow(r));
    return std::optional<PeerAdvertise>();
  });
}

Result<std::vector<PeerAdvertise>> ListPeerAdvertises(const Context& ctx, db::Database& db) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db.With([&](db::Session& s) -> Result<std::vector<PeerAdvertise>> {
    std::vector<PeerAdvertise> out;
    // The fixed order makes the listing repeatable and keeps each cluster's peers together.
    soci::rowset<soci::row> rows = s.Sql().prepare
                                   << std::string(kPeerColumns) + " ORDER BY cluster_id, node_id";
    for (const soci::row& r : rows) out.push_back(PeerOfRow(r));
    return out;
  });
}

// The result can be shorter than the number of other peers, since those without a URL are left
// out. With a and c having URLs and b holding NULL, excluding a gives just c's URL.
Result<std::vector<std::string>> ListClusterPeerURLs(const Context& ctx, db::Database& db,
                                                     const std::string& cluster_id,
                                                     const std::string& exclude_node_id) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db.With([&](db::Session& s) -> Result<std::vector<std::string>> {
    std::string c = cluster_id, n = exclude_node_id;
    std::vector<std::string> out;
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT url FROM peer_node_advertise WHERE cluster_id = :c AND "
                            "node_id <> :n ORDER BY node_id",
         soci::use(c, "c"), soci::use(n, "n"));
    for (const soci::row& r : rows) {
      if (r.get_indicator(0) != soci::i_ok) continue;
      auto url = r.get<std::string>(0);
      if (!url.empty()) out.push_back(std::move(url));
    }
    return out;
  });
}

// An expired or consumed token is returned like any other: only an unknown hash gives the empty
// optional, and judging the times is left to the caller.
Result<std::optional<ClusterJoinTokenView>> LookupJoinToken(const Context& ctx, db::Database& db,
                                                            const std::string& token_hash) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db.With([&](db::Session& s) -> Result<std::optional<ClusterJoinTokenView>> {
    std::string h = token_hash, by_node;
    long long expires = 0, consumed = 0;
    // Each column has its own indicator because each may be NULL independently; an unconsumed
    // token, for example, can have an expiry but no consumed_at.
    soci::indicator exp_ind = soci::i_null, con_ind = soci::i_null, by_ind = soci::i_null;
    soci::statement st =
        (s.Sql().prepare << "SELECT expires_at, consumed_at, by_node_id FROM cluster_join_tokens "
                            "WHERE token_hash = :h",
         soci::use(h, "h"), soci::into(expires, exp_ind), soci::into(consumed, con_ind),
         soci::into(by_node, by_ind));
    // execute(true) answers false when no row was fetched, which separates an unknown token from a
    // row whose columns are all NULL.
    if (!st.execute(true)) return std::optional<ClusterJoinTokenView>();
    ClusterJoinTokenView v;
    if (exp_ind == soci::i_ok) v.ExpiresAt = db::FromStoredTime(expires);
    if (con_ind == soci::i_ok) v.ConsumedAt = db::FromStoredTime(consumed);
    if (by_ind == soci::i_ok) v.ByNodeID = by_node;
    return std::optional<ClusterJoinTokenView>(v);
  });
}

}  // namespace keldra::cluster::raft
