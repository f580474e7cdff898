/*
 * Exercises the account, refresh-token and passkey repositories against a real database, with a
 * fake clock supplying the time so that expiry and timestamps can be compared exactly. The main
 * fixture migrates the tables, then builds the three repositories over one database and one clock.
 * Tests insert rows through its helpers, move the clock and read the rows back through the
 * repositories, turning to raw SQL for states the interfaces cannot produce or show. Two tests
 * start threads to check that one caller wins a race. A second, smaller fixture checks that the
 * columns of the stored records are written and read in agreement.
 */
#include "auth/users/repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "auth/users/tables.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/record_round_trip.h"

namespace keldra::auth::users {
namespace {

using namespace std::chrono_literals;

class AccountRepositoriesTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so it has to be checked
    // again here before the database is used.
    if (IsSkipped()) return;
    // Users come before refresh tokens because a token row must name an existing account.
    for (const db::Table& t : {UsersTable(), PasskeysTable(), RefreshTokensTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    users_ = NewUserRepository(Db(), clock_);
    tokens_ = NewRefreshTokenRepository(Db(), clock_);
    passkeys_ = NewPasskeyRepository(Db(), clock_);
  }

  // Returns the record after Create has written the id, times and default role back into it. It
  // uses EXPECT because the ASSERT macros return void and cannot stand in a function that returns
  // a value.
  User MakeUser(std::string email, std::string role = "") {
    User u{.Email = std::move(email), .PasswordHash = "$2b$10$hash", .Role = std::move(role)};
    auto st = users_->Create(ctx_, u);
    EXPECT_TRUE(st) << st.error().Message();
    return u;
  }

  // The expiry is counted from the fake clock, so a test makes a token expire by advancing the
  // clock past ttl, without waiting.
  RefreshToken MakeToken(AccountID user, std::string jti, std::chrono::hours ttl = 24h) {
    RefreshToken t{.UserID = user,
                   .JTI = std::move(jti),
                   .TokenHash = std::string(64, 'a'),
                   .ExpiresAt = clock_.Now() + ttl};
    auto st = tokens_->Create(ctx_, t);
    EXPECT_TRUE(st) << st.error().Message();
    return t;
  }

  // Tests advance this clock after the repositories are built and expect the new time in the rows.
  // It is declared before them and so is destroyed after them.
  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<UserRepository> users_;
  std::unique_ptr<RefreshTokenRepository> tokens_;
  std::unique_ptr<PasskeyRepository> passkeys_;
};

TEST_P(AccountRepositoriesTest, AccountsAreCreatedReadUpdatedAndSoftDeleted) {
  User admin = MakeUser("admin@example.com", "ADMIN");
  User plain = MakeUser("user@example.com");
  EXPECT_NE(admin.ID, 0u);
  EXPECT_GT(plain.ID, admin.ID);
  EXPECT_EQ(plain.Role, "USER") << "an empty role becomes USER";
  EXPECT_EQ(admin.CreatedAt, clock_.Now());

  auto found = users_->FindByEmail(ctx_, "user@example.com");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, plain.ID);
  EXPECT_EQ((*found)->Role, "USER");
  EXPECT_EQ((*found)->PasswordHash, "$2b$10$hash");
  // Differs from the stored address in case and surrounding spaces. The answer is a successful
  // result holding an empty optional, not an error.
  auto exact = users_->FindByEmail(ctx_, " User@Example.com ");
  ASSERT_TRUE(exact);
  EXPECT_FALSE(*exact) << "the repository compares e-mails exactly";

  EXPECT_EQ(*users_->Count(ctx_), 2);
  EXPECT_EQ(*users_->CountByRole(ctx_, "ADMIN"), 1);
  EXPECT_EQ(*users_->CountByRole(ctx_, "admin"), 0);

  // Moves the time on so that UpdatedAt and CreatedAt must differ; without this step the two time
  // checks below could not tell an update from the creation.
  clock_.Advance(1min);
  ASSERT_TRUE(users_->UpdateRole(ctx_, plain.ID, "ADMIN"));
  ASSERT_TRUE(users_->UpdatePassword(ctx_, plain.ID, "$2b$10$other"));
  auto updated = users_->FindByID(ctx_, plain.ID);
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->Role, "ADMIN");
  EXPECT_EQ((*updated)->PasswordHash, "$2b$10$other");
  EXPECT_EQ((*updated)->UpdatedAt, clock_.Now());
  EXPECT_EQ((*updated)->CreatedAt, plain.CreatedAt);

  ASSERT_TRUE(users_->Delete(ctx_, plain.ID));
  EXPECT_FALSE(*users_->FindByID(ctx_, plain.ID));
  EXPECT_FALSE(*users_->FindByEmail(ctx_, "user@example.com"));
  EXPECT_EQ(*users_->Count(ctx_), 1);
  // Both accounts were administrators after the role change, so leaving out the deleted one takes
  // this count from 2 to 1.
  EXPECT_EQ(*users_->CountByRole(ctx_, "ADMIN"), 1);
  EXPECT_TRUE(users_->UpdateRole(ctx_, plain.ID, "USER")) << "no matching row is no error";
  EXPECT_TRUE(users_->UpdatePassword(ctx_, 9999, "x"));

  // The address of a deleted account stays taken.
  User again{.Email = "user@example.com", .PasswordHash = "h"};
  // The finders no longer see the deleted row, yet it still holds its address, so a lookup that
  // finds nothing does not prove that Create will succeed.
  auto dup = users_->Create(ctx_, again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(db::kErrConstraint)) << dup.error().Message();
}

// Of first accounts made at once, each through a connection of its own on PostgreSQL (the
// server's writer on SQLite), exactly one is made; the others find it there.
TEST_P(AccountRepositoriesTest, OnlyOneFirstAccountIsMadeByConcurrentCallers) {
  constexpr int kCallers = 8;
  // Declared before the repositories that refer to them, so the database handles are destroyed
  // after those repositories.
  std::vector<std::unique_ptr<db::Database>> handles;
  std::vector<std::unique_ptr<UserRepository>> repos;
  for (int i = 0; i < kCallers; ++i) {
    db::Database* db = &Db();
    if (IsPostgres()) {
      handles.push_back(Reopen());
      ASSERT_NE(handles.back(), nullptr);
      db = handles.back().get();
    }
    repos.push_back(NewUserRepository(*db, clock_));
  }
  std::atomic<int> made{0}, refused{0}, failed{0};
  {
    // Leaving this scope destroys the vector, which joins the threads; the counters are therefore
    // final when they are checked below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by copy because the loop changes it while the threads run; the rest
      // outlives the threads and is shared by reference.
      callers.emplace_back([&, i] {
        User u{.Email = "admin" + std::to_string(i) + "@example.com",
               .PasswordHash = "$2b$10$hash",
               .Role = "ADMIN"};
        // The hook gives the others time to reach their own check while this one holds it.
        auto first = repos[i]->CreateFirst(ctx_, u, [] {
          std::this_thread::sleep_for(20ms);
          return Ok();
        });
        // Errors are counted apart from refusals, so that a lock or connection failure cannot pass
        // for a caller that properly found an account.
        if (!first) {
          ++failed;
          ADD_FAILURE() << first.error().Message();
        } else {
          ++(*first ? made : refused);
        }
      });
    }
  }
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(refused.load(), kCallers - 1);
  EXPECT_EQ(failed.load(), 0);
  // The fallback of -1 turns a failed count into a plain mismatch instead of a read of a missing
  // value.
  EXPECT_EQ(users_->Count(ctx_).value_or(-1), 1);
}

// A failing hook undoes the account; a later first account is then still possible, and once
// one exists the hook is not run.
TEST_P(AccountRepositoriesTest, AFailingHookUndoesTheFirstAccount) {
  User u{.Email = "admin@example.com", .PasswordHash = "$2b$10$hash", .Role = "ADMIN"};
  auto first = users_->CreateFirst(ctx_, u, [] { return Failf("disk full"); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "disk full");
  // The failed attempt leaves no id in the caller's record, so the same record can be handed in
  // again below.
  EXPECT_EQ(u.ID, 0u);
  EXPECT_EQ(users_->Count(ctx_).value_or(-1), 0);

  int hooks = 0;
  auto hook = [&hooks] {
    ++hooks;
    return Ok();
  };
  first = users_->CreateFirst(ctx_, u, hook);
  ASSERT_TRUE(first && *first);
  EXPECT_NE(u.ID, 0u);
  User second{.Email = "other@example.com", .PasswordHash = "$2b$10$hash"};
  first = users_->CreateFirst(ctx_, second, hook);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // The one run belongs to the successful call for u; the call for second was refused before its
  // hook.
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(users_->Count(ctx_).value_or(-1), 1);
}

TEST_P(AccountRepositoriesTest, ExplicitIdsAndPagesOfAccounts) {
  // An account that brings its own id keeps it. A PostgreSQL sequence does not advance by itself
  // when a row arrives with an explicit id, hence the check that the next account is numbered
  // above 40.
  User replicated{.ID = 40, .Email = "r@example.com", .PasswordHash = "h", .Role = "USER"};
  ASSERT_TRUE(users_->Create(ctx_, replicated));
  EXPECT_EQ(replicated.ID, 40u);
  User next = MakeUser("n@example.com");
  EXPECT_GT(next.ID, 40u) << "numbering continues after an explicit id";
  for (int i = 0; i < 3; ++i) MakeUser("p" + std::to_string(i) + "@example.com");
  ASSERT_TRUE(users_->Delete(ctx_, next.ID));

  auto all = users_->List(ctx_, 0, -1);
  ASSERT_TRUE(all) << all.error().Message();
  // Five accounts were made and one was deleted, which leaves id 40 and the three p accounts. A
  // limit of -1 means no limit.
  ASSERT_EQ(all->size(), 4u);
  auto page = users_->List(ctx_, 1, 2);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  // Offset 1 with limit 2 gives the second and third of the four rows, in the same order as the
  // full list.
  EXPECT_EQ((*page)[0].ID, (*all)[1].ID);
  // Offset 3 of four rows leaves one, while a limit of 0 gives an empty page rather than an
  // unlimited one.
  EXPECT_EQ(users_->List(ctx_, 3, -1)->size(), 1u);
  EXPECT_EQ(users_->List(ctx_, 0, 0)->size(), 0u);
}

TEST_P(AccountRepositoriesTest, CancelledRequestsReadNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto count = users_->Count(ctx);
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().Is(kErrCanceled));
  User u{.Email = "late@example.com", .PasswordHash = "h"};
  // Uses the same cancelled context that made Count fail, so Create must not give up on
  // cancellation.
  EXPECT_TRUE(users_->Create(ctx, u)) << "account creation outlives its request";
}

TEST_P(AccountRepositoriesTest, RefreshRowsAreFoundOnlyWhileUsable) {
  User owner = MakeUser("o@example.com");
  MakeToken(owner.ID, "live");
  MakeToken(owner.ID, "expired", 1h);
  MakeToken(owner.ID, "revoked");
  ASSERT_TRUE(tokens_->RevokeByJTI(ctx_, "revoked"));
  MakeToken(owner.ID, "marked");
  // The token repository has no soft delete, so the mark is set with SQL to prove that the finder
  // skips such rows.
  ASSERT_TRUE(Db().Exec("UPDATE user_refresh_tokens SET deleted_at = 1 WHERE jti = 'marked'"));
  // Two hours pass the one-hour expiry of "expired" and leave "live" with 22 of its 24 hours.
  clock_.Advance(2h);

  auto live = tokens_->FindByJTI(ctx_, "live");
  ASSERT_TRUE(live) << live.error().Message();
  ASSERT_TRUE(*live);
  EXPECT_EQ((*live)->User.ID, owner.ID);
  EXPECT_EQ((*live)->User.Email, "o@example.com");
  EXPECT_EQ((*live)->TokenHash, std::string(64, 'a'));
  for (const char* jti : {"expired", "revoked", "marked", "unknown"}) {
    auto none = tokens_->FindByJTI(ctx_, jti);
    ASSERT_TRUE(none) << jti;
    EXPECT_FALSE(*none) << jti;
  }
  auto revoked = tokens_->FindByJTIIncludingRevoked(ctx_, "revoked");
  ASSERT_TRUE(revoked && *revoked);
  EXPECT_TRUE((*revoked)->IsRevoked());
  // The variant that admits revoked rows relaxes that one condition; expiry still hides a row.
  EXPECT_FALSE(*tokens_->FindByJTIIncludingRevoked(ctx_, "expired"));

  // A deleted owner is not loaded: the association stays empty.
  ASSERT_TRUE(users_->Delete(ctx_, owner.ID));
  // The token itself is still found, so a found token does not prove that its account exists. A
  // loaded owner is recognised by a User.ID other than 0.
  auto orphan = tokens_->FindByJTI(ctx_, "live");
  ASSERT_TRUE(orphan && *orphan);
  EXPECT_EQ((*orphan)->User.ID, 0u);
  EXPECT_TRUE((*orphan)->User.Email.empty());

  RefreshToken stray{.UserID = 12345, .JTI = "stray", .TokenHash = "h", .ExpiresAt = clock_.Now()};
  auto refused = tokens_->Create(ctx_, stray);
  ASSERT_FALSE(refused) << "a row must name an account";
  EXPECT_TRUE(refused.error().Is(db::kErrConstraint)) << refused.error().Message();
}

TEST_P(AccountRepositoriesTest, ConsumingIsSingleUse) {
  User owner = MakeUser("o@example.com");
  MakeToken(owner.ID, "a");
  MakeToken(owner.ID, "b");
  EXPECT_TRUE(*tokens_->ConsumeByJTI(ctx_, "a"));
  EXPECT_FALSE(*tokens_->ConsumeByJTI(ctx_, "a"));
  ASSERT_TRUE(tokens_->RevokeByJTI(ctx_, "b"));
  // A row revoked by another route cannot be consumed either, and an unknown jti gives false
  // rather than an error.
  EXPECT_FALSE(*tokens_->ConsumeByJTI(ctx_, "b"));
  EXPECT_FALSE(*tokens_->ConsumeByJTI(ctx_, "unknown"));

  // Revoking again moves the revocation time.
  clock_.Advance(5min);
  ASSERT_TRUE(tokens_->RevokeByJTI(ctx_, "b"));
  auto b = tokens_->FindByJTIIncludingRevoked(ctx_, "b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->RevokedAt, clock_.Now());

  // Many consumers of one row: exactly one wins.
  MakeToken(owner.ID, "race");
  std::atomic<int> wins = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = tokens_->ConsumeByJTI(Context::Background(), "race");
      if (r && *r) ++wins;
    });
  }
  // Clearing the vector joins the threads, so the number of wins is final before it is read.
  threads.clear();
  EXPECT_EQ(wins.load(), 1);
}

TEST_P(AccountRepositoriesTest, RevokingAllOfAUserLeavesOthersAlone) {
  User a = MakeUser("a@example.com");
  User b = MakeUser("b@example.com");
  MakeToken(a.ID, "a1");
  MakeToken(a.ID, "a2");
  MakeToken(b.ID, "b1");
  ASSERT_TRUE(tokens_->RevokeAllByUserID(ctx_, a.ID));
  EXPECT_FALSE(*tokens_->FindByJTI(ctx_, "a1"));
  EXPECT_FALSE(*tokens_->FindByJTI(ctx_, "a2"));
  // The other user's token shows that the update is limited to the given account.
  EXPECT_TRUE(*tokens_->FindByJTI(ctx_, "b1"));
}

TEST_P(AccountRepositoriesTest, DeleteExpiredPurgesDeadRowsOnly) {
  User owner = MakeUser("o@example.com");
  MakeToken(owner.ID, "revoked-61m");
  MakeToken(owner.ID, "revoked-59m");
  MakeToken(owner.ID, "expired", 1h);
  MakeToken(owner.ID, "expired-revoked", 1h);
  MakeToken(owner.ID, "live");
  ASSERT_TRUE(tokens_->RevokeByJTI(ctx_, "revoked-61m"));
  ASSERT_TRUE(tokens_->RevokeByJTI(ctx_, "expired-revoked"));
  clock_.Advance(2min);
  ASSERT_TRUE(tokens_->RevokeByJTI(ctx_, "revoked-59m"));
  clock_.Advance(59min);
  ASSERT_TRUE(Db().Exec("UPDATE user_refresh_tokens SET deleted_at = 1 WHERE jti = 'expired'"));
  // The clock now stands 62 minutes after the start. "revoked-61m" was revoked 62 minutes ago and
  // goes, while "revoked-59m" was revoked exactly 60 minutes ago and stays, because the rule asks
  // for more than an hour.
  clock_.Advance(1min);  // the two short-lived rows are past their expiry now

  ASSERT_TRUE(tokens_->DeleteExpired(ctx_));
  // Reads the table directly, since the finders hide expired and revoked rows and could not show
  // whether those were really removed.
  auto left = Db().With([](db::Session& s) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    soci::rowset<std::string> rows =
        (s.Sql().prepare << "SELECT jti FROM user_refresh_tokens ORDER BY jti");
    for (const auto& j : rows) out.push_back(j);
    return out;
  });
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, (std::vector<std::string>{"live", "revoked-59m"}));
}

TEST_P(AccountRepositoriesTest, PasskeysUpsertInPlaceAndListByOwner) {
  Passkey p{.CredentialID = "cred-1",
            .UserEmail = "  Owner@Example.com ",
            .UserHandle = "handle-1",
            .Credential = "{}",
            .Name = "laptop",
            .RPID = "example.com",
            .LastUsedAt = clock_.Now()};
  ASSERT_TRUE(passkeys_->Upsert(ctx_, p));
  EXPECT_EQ(p.UserEmail, "  Owner@Example.com ") << "the caller's record is left as it was";
  auto first = passkeys_->GetByCredentialID(ctx_, "cred-1");
  ASSERT_TRUE(first && *first);
  // Upsert stores the address trimmed and in lower case, working on something other than the
  // caller's record, which the check above found unchanged.
  EXPECT_EQ((*first)->UserEmail, "owner@example.com");
  EXPECT_EQ((*first)->CreatedAt, clock_.Now());

  clock_.Advance(24h);
  // The id and creation time set here must be ignored, because the credential id is already known
  // and the row is updated in place.
  p.ID = 999;
  p.Name = "renamed";
  p.Credential = R"({"sign_count":2})";
  p.LastUsedAt = clock_.Now();
  p.CreatedAt = clock_.Now();
  ASSERT_TRUE(passkeys_->Upsert(ctx_, p));
  auto second = passkeys_->GetByCredentialID(ctx_, "cred-1");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->ID, (*first)->ID);
  EXPECT_EQ((*second)->CreatedAt, (*first)->CreatedAt);
  EXPECT_EQ((*second)->Name, "renamed");
  EXPECT_EQ((*second)->Credential, R"({"sign_count":2})");
  EXPECT_EQ((*second)->LastUsedAt, clock_.Now());

  Passkey older = p;
  older.CredentialID = "cred-0";
  // On a first insert a creation time that is set is kept. This one lies 24 hours before that of
  // cred-1, so cred-0 is listed first although it was inserted later.
  older.CreatedAt = clock_.Now() - 48h;
  ASSERT_TRUE(passkeys_->Upsert(ctx_, older));
  Passkey other = p;
  other.CredentialID = "cred-x";
  other.UserEmail = "someone@example.com";
  other.UserHandle = "handle-2";
  ASSERT_TRUE(passkeys_->Upsert(ctx_, other));

  // Unlike the finder for accounts, this lookup normalises the address it is given. Handles,
  // checked below, are compared exactly.
  auto mine = passkeys_->ListByEmail(ctx_, " OWNER@example.COM ");
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].CredentialID, "cred-0") << "oldest first";
  EXPECT_EQ((*mine)[1].CredentialID, "cred-1");
  EXPECT_EQ(passkeys_->ListByHandle(ctx_, "handle-1")->size(), 2u);
  EXPECT_EQ(passkeys_->ListByHandle(ctx_, "HANDLE-1")->size(), 0u);

  ASSERT_TRUE(passkeys_->Delete(ctx_, "cred-1"));
  EXPECT_FALSE(*passkeys_->GetByCredentialID(ctx_, "cred-1"));
  EXPECT_TRUE(passkeys_->Delete(ctx_, "cred-1")) << "none is no error";
}

KELDRA_DB_TEST_SUITE(AccountRepositoriesTest);

// Needs no repositories, because the record bindings are checked directly against the tables.
class AccountTablesTest : public keldra::testing::DatabaseTest {};

TEST_P(AccountTablesTest, EachStoredRecordReadsBackWhatItsColumnsWereBoundTo) {
  using keldra::testing::DistinctRecord;
  keldra::testing::ExpectRoundTrip<User>(Db(), UsersTable());
  keldra::testing::ExpectRoundTrip<Passkey>(Db(), PasskeysTable());
  // A token refers to an existing account.
  User owner = DistinctRecord<User>(2);
  // Gives the owner the very id that the sample token refers to; without that account the token's
  // insert would break the constraint.
  owner.ID = DistinctRecord<RefreshToken>().UserID;
  ASSERT_TRUE(Db().With([&](db::Session& s) -> Status {
    record::Write(s, record::InsertSQL<User>(kUsersTable, 0), owner);
    return Ok();
  }));
  keldra::testing::ExpectRoundTrip<RefreshToken>(Db(), RefreshTokensTable());
}

KELDRA_DB_TEST_SUITE(AccountTablesTest);

}  // namespace
}  // namespace keldra::auth::users
