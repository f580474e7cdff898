/*
 * Reads the whole passkey table in id order with one query, whose text is built on first use and
 * then kept.
 */
#include "auth/users/federation.h"

#include <string>

#include "lib/record/row.h"

namespace keldra::auth::users {

Result<std::vector<Passkey>> AllPasskeys(const Context& ctx, db::Database& db) {
  // A context that has already ended stops the call before the database is touched.
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db.Read([&](db::Session& s) -> Result<std::vector<Passkey>> {
    static const std::string sql = "SELECT " + record::SelectList<Passkey>() + " FROM " +
                                   std::string(kPasskeysTable) + " ORDER BY id";
    std::vector<Passkey> out;
    soci::rowset<soci::row> rows = (s.Sql().prepare << sql);
    for (const auto& r : rows) out.push_back(record::ReadRow<Passkey>(r));
    return out;
  });
}

}  // namespace keldra::auth::users
