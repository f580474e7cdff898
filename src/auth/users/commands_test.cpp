/*
 * Exercises the account commands from both ends: the JSON of their payloads, what the submit
 * functions hand to a recording raft node, the backfill of local users, and what committed entries
 * do to real repositories. The plain tests build what they need themselves; the fixture tests
 * register the commands on a state machine, feed it encoded entries one by one and read the rows
 * back. Register must run before the first Apply. Repositories and appliers share one command
 * clock, which is how rows come to carry an entry's time.
 */
#include "auth/users/commands.h"

#include <gtest/gtest.h>

#include "auth/users/tables.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/replicator.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/payload_goldens.h"
#include "testing/recording_raft.h"
#include "testing/temp_dir.h"

namespace keldra::auth::users {
namespace {

using namespace std::chrono_literals;
namespace raft = cluster::raft;
using keldra::testing::Golden;

// Each golden has one text with the fields filled and one with none, which together fix what is
// left out when empty: UserUpsert drops id and password_hash but keeps email and role, and
// RefreshTokenRevoke shrinks to {}. Log entries outlive a release, so a changed name here would
// break reading old ones.
TEST(AccountCommandsTest, EveryRecordMatchesItsGoldenTexts) {
  keldra::testing::ExpectGoldens({
      Golden<UserUpsertPayload>(
          "UserUpsert", R"({"id":3,"email":"a@b.c","password_hash":"$2b$x","role":"admin"})",
          R"({"email":"","role":""})"),
      Golden<UserDeletePayload>("UserDelete", R"({"user_id":3,"email":"a@b.c"})", R"({})"),
      Golden<RefreshTokenIssuePayload>(
          "RefreshTokenIssue",
          R"({"user_id":3,"jti":"j","token_hash":"th","expires_at":"2026-12-21T10:00:00Z","created_at":"2026-12-14T10:00:00.123456789Z"})",
          R"({"user_id":0,"jti":"","token_hash":"","expires_at":"0001-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z"})"),
      Golden<RefreshTokenRevokePayload>("RefreshTokenRevoke", R"({"jti":"j","user_id":3})",
                                        R"({})"),
      Golden<UserPasswordChangePayload>("UserPasswordChange",
                                        R"({"email":"a@b.c","password_hash":"h"})",
                                        R"({"email":"","password_hash":""})"),
      Golden<PasskeyUpsertPayload>(
          "PasskeyUpsert",
          R"({"credential_id":"cid","user_email":"a@b.c","user_handle":"uh","credential":"{}","name":"key","rp_id":"example.org","created_at":"2026-12-14T10:00:00Z","last_used_at":"2026-12-14T11:00:00Z"})",
          R"({"credential_id":"","user_email":"","user_handle":"","credential":"","created_at":"0001-01-01T00:00:00Z","last_used_at":"0001-01-01T00:00:00Z"})"),
      Golden<PasskeyDeletePayload>("PasskeyDelete", R"({"credential_id":"cid"})",
                                   R"({"credential_id":""})"),
      Golden<AccessTokenRevokePayload>("AccessTokenRevoke",
                                       R"({"jti":"j","expires_at":"2026-12-14T11:00:00Z"})",
                                       R"({"jti":"","expires_at":"0001-01-01T00:00:00Z"})"),
  });
  // A revocation with neither key has no target and is refused. A user id of 0 counts as absent,
  // while user 3 alone is enough.
  EXPECT_EQ(Check(RefreshTokenRevokePayload{}).error().Message(),
            "raft: RefreshTokenRevoke needs jti or user_id");
  EXPECT_TRUE(Check(RefreshTokenRevokePayload{.UserID = 3}));
}

TEST(AccountCommandsTest, SubmitsCarryTheirPayloads) {
  // The replicator gets a bare pointer to the holder, so the holder is declared before it and must
  // outlive it.
  auto node = std::make_shared<keldra::testing::RecordingRaft>();
  auto holder = raft::NewSwappableService(node);
  raft::Replicator r(holder.get());
  ClusterReplicator accounts(r);
  const Context ctx = Context::Background();
  ASSERT_TRUE(accounts.SubmitUserUpsert(ctx, "a@example.com", "$2b$10$h", "ADMIN"));
  // The empty hash leaves password_hash out of the payload altogether, as the second expected
  // record shows; a role can thus be sent without a password.
  ASSERT_TRUE(accounts.SubmitUserUpsert(ctx, "a@example.com", "", "USER"));
  ASSERT_TRUE(accounts.SubmitUserDelete(ctx, "a@example.com"));
  ASSERT_TRUE(accounts.SubmitUserPasswordChange(ctx, "a@example.com", "$2b$10$n"));
  // The id 9 is missing from the expected payload below: row ids belong to each node, and the
  // credential id is the key that travels.
  Passkey pk{.ID = 9,
             .CredentialID = "cid",
             .UserEmail = "a@example.com",
             .UserHandle = "hh",
             .Credential = "{}",
             .Name = "key",
             .RPID = "example.com",
             .CreatedAt = TimePoint{} + 1765720000s,
             .LastUsedAt = TimePoint{} + 1765720060s};
  ASSERT_TRUE(SubmitPasskeyUpsert(ctx, r, pk));
  ASSERT_TRUE(SubmitPasskeyDelete(ctx, r, "cid"));

  // The numbers are the command codes in the order of the submits above: 40 for both upserts, 41
  // delete, 45 password change, 46 and 47 passkey upsert and delete. The times follow from the
  // seconds: 1765720000 is 13:46:40, and 60 seconds more gives 13:47:40.
  keldra::testing::ExpectSubmitted(
      *node,
      {
          {40, R"({"email":"a@example.com","password_hash":"$2b$10$h","role":"ADMIN"})"},
          {40, R"({"email":"a@example.com","role":"USER"})"},
          {41, R"({"email":"a@example.com"})"},
          {45, R"({"email":"a@example.com","password_hash":"$2b$10$n"})"},
          {46, R"({"credential_id":"cid","user_email":"a@example.com","user_handle":"hh",)"
               R"("credential":"{}","name":"key","rp_id":"example.com",)"
               R"("created_at":"2025-12-14T13:46:40Z","last_used_at":"2025-12-14T13:47:40Z"})"},
          {47, R"({"credential_id":"cid"})"},
      });

  // A failure inside raft must reach the caller with its message intact.
  node->fail = true;
  EXPECT_EQ(accounts.SubmitUserDelete(ctx, "a@example.com").error().Message(), "raft: no leader");

  // With the layer off, every one of them is a successful no-op.
  auto off_holder = raft::NewSwappableService();
  raft::Replicator off(off_holder.get());
  // Success from a submit does not prove that anything was replicated; Enabled tells the two cases
  // apart.
  EXPECT_FALSE(ClusterReplicator(off).Enabled());
  EXPECT_TRUE(SubmitUserUpsert(ctx, off, "a", "h", "USER"));
  EXPECT_TRUE(SubmitUserDelete(ctx, off, "a"));
  EXPECT_TRUE(SubmitUserPasswordChange(ctx, off, "a", "h"));
  EXPECT_TRUE(SubmitPasskeyUpsert(ctx, off, pk));
  EXPECT_TRUE(SubmitPasskeyDelete(ctx, off, "cid"));
}

TEST(AccountCommandsTest, UserBackfillReadsPagesAndStopsAtTheFirstFailure) {
  keldra::testing::TempDir dir;
  auto db = std::move(*db::Database::OpenSQLite(dir.Join("rows.db")));
  ASSERT_TRUE(db::AutoMigrate(*db, UsersTable()));
  auto users = NewUserRepository(*db);
  const Context ctx = Context::Background();
  for (int i = 0; i < 100; i++) {
    User u{.Email = "u" + std::to_string(i) + "@x", .PasswordHash = "h"};
    ASSERT_TRUE(users->Create(ctx, u));
  }
  auto off = raft::NewSwappableService();
  raft::Replicator off_r(off.get());
  // With no service behind the holder the backfill reports 0 rather than an error, although 100
  // accounts are waiting.
  EXPECT_EQ(*BackfillLocalUsers(ctx, off_r, *users), 0);

  auto node = std::make_shared<keldra::testing::RecordingRaft>();
  auto holder = raft::NewSwappableService(node);
  raft::Replicator r(holder.get());
  EXPECT_EQ(*BackfillLocalUsers(ctx, r, *users), 100);
  EXPECT_EQ(node->commands.size(), 100u);

  node->commands.clear();
  node->fail_at = 5;
  auto failed = BackfillLocalUsers(ctx, r, *users);
  ASSERT_FALSE(failed);
  // The error carries the number of accounts already submitted as its int detail: the fifth submit
  // fails, so the count is 4. The null check comes first because the next line dereferences the
  // pointer.
  ASSERT_NE(failed.error().Detail<int>(), nullptr);
  EXPECT_EQ(*failed.error().Detail<int>(), 4);
}

// The account commands over real repositories, driven through the state machine as committed
// entries.
class AccountAppliersTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so both are
    // checked here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& t : {UsersTable(), RefreshTokensTable(), PasskeysTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    users_ = NewUserRepository(Db(), clock_);
    tokens_ = NewRefreshTokenRepository(Db(), clock_);
    passkeys_ = NewPasskeyRepository(Db(), clock_);
  }

  // Registers the commands, with or without the passkey store.
  void Register(PasskeyRepository* passkeys) {
    // The registry is filled first and then moved into the appliers; no command can be added
    // through this pointer afterwards.
    auto commands = std::make_shared<raft::CommandRegistry>();
    ASSERT_TRUE(RegisterCommands(
        *commands, {.Env = {.ClusterID = "here", .Clock = &clock_},
                    .Users = users_.get(),
                    .RefreshTokens = tokens_.get(),
                    .Passkeys = passkeys,
                    .DenyAccessToken = [this](std::string_view jti, TimePoint expires_at) {
                      // The id arrives as a view that may not outlive the call, so it is copied.
                      denied_.emplace_back(std::string(jti), expires_at);
                    }}));
    ASSERT_TRUE(raft::RegisterAppliers(
        &fsm_, {.ClusterID = "here", .Clock = &clock_, .Commands = std::move(commands)}));
  }

  // Applies one entry; the answer is what the submitter would see as the applier's error.
  std::optional<Error> Apply(raft::CommandType type, const nlohmann::ordered_json& payload,
                             TimePoint ts = TimePoint{}, std::string origin = "") {
    raft::Command c{.Type = type, .OriginClusterID = std::move(origin), .Timestamp = ts};
    // A null payload becomes empty bytes; dump() would give the text "null" instead.
    c.Payload = payload.is_null() ? "" : payload.dump();
    // The index grows before use, so entries are numbered from 1 and none repeats. Encoding the
    // command makes the state machine decode it just as it would a committed entry.
    return fsm_.Apply(++index_, raft::EncodeCommand(c));
  }

  std::optional<User> Account(const std::string& email) {
    // The dereference unwraps the Result; the optional that remains is empty when no live account
    // has this address, which includes a deleted one.
    return *users_->FindByEmail(ctx_, email);
  }

  Context ctx_ = Context::Background();
  // Declared before the repositories, which keep a reference to it, and before fsm_, whose
  // commands point at the repositories. Members are destroyed in reverse order, so nothing
  // outlives what it refers to.
  raft::CommandClock clock_;
  std::unique_ptr<UserRepository> users_;
  std::unique_ptr<RefreshTokenRepository> tokens_;
  std::unique_ptr<PasskeyRepository> passkeys_;
  raft::FSM fsm_{log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false})};
  std::uint64_t index_ = 0;
  std::vector<std::pair<std::string, TimePoint>> denied_;
};

// Fixed whole seconds, so At(1) is 1,700,000,001 seconds after the epoch. Giving entries different
// offsets shows which of them stamped a row.
TimePoint At(int seconds) { return TimePoint{} + 1'700'000'000s + std::chrono::seconds(seconds); }

// The steps build on one another: the account made with id 7 later owns the token and is deleted
// at the end. Apply returns an empty optional on success, so EXPECT_FALSE here means that the
// entry was accepted.
TEST_P(AccountAppliersTest, AccountsChangeOnlyAsTheirCommandsSayWithTheCommandsTimes) {
  Register(nullptr);
  using namespace command;
  EXPECT_FALSE(Apply(kUserUpsert, {{"email", "new@example.com"}, {"role", "USER"}}));
  EXPECT_FALSE(Account("new@example.com")) << "no account without a password hash";

  // The id comes from the payload, but the creation time is the entry's own timestamp, At(1).
  EXPECT_FALSE(Apply(
      kUserUpsert,
      {{"id", 7}, {"email", "ann@example.com"}, {"password_hash", "h1"}, {"role", "USER"}}, At(1)));
  auto ann = Account("ann@example.com");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->ID, 7u);
  EXPECT_EQ(ann->CreatedAt, At(1));

  // For an address that already exists an upsert leaves the hash alone and changes only the role,
  // as the next two entries show.
  EXPECT_FALSE(Apply(kUserUpsert,
                     {{"email", "ann@example.com"}, {"password_hash", "other"}, {"role", "USER"}}));
  EXPECT_EQ(Account("ann@example.com")->PasswordHash, "h1") << "only code 45 changes a password";
  EXPECT_FALSE(Apply(kUserUpsert, {{"email", "ann@example.com"}, {"role", "ADMIN"}}));
  EXPECT_EQ(Account("ann@example.com")->Role, "ADMIN");

  EXPECT_FALSE(
      Apply(kUserPasswordChange, {{"email", "ann@example.com"}, {"password_hash", "h2"}}, At(2)));
  EXPECT_EQ(Account("ann@example.com")->PasswordHash, "h2");
  EXPECT_EQ(Account("ann@example.com")->UpdatedAt, At(2));
  // An unknown address is passed over without an error.
  EXPECT_FALSE(Apply(kUserPasswordChange, {{"email", "nobody@x"}, {"password_hash", "h"}}));

  // The year-1 created_at stands for no time given, so the token takes the entry's time, At(3).
  EXPECT_FALSE(Apply(kRefreshTokenIssue,
                     {{"user_id", 7},
                      {"jti", "j1"},
                      {"token_hash", "th"},
                      {"expires_at", "2030-01-01T00:00:00Z"},
                      {"created_at", "0001-01-01T00:00:00Z"}},
                     At(3)));
  auto token = *tokens_->FindByJTIIncludingRevoked(ctx_, "j1");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->CreatedAt, At(3));
  EXPECT_FALSE(Apply(kRefreshTokenIssue, {{"user_id", 7}, {"jti", "j1"}, {"token_hash", "other"}}))
      << "an entry applied again after a restart finds its token and changes nothing";
  EXPECT_EQ((*tokens_->FindByJTIIncludingRevoked(ctx_, "j1"))->TokenHash, "th");
  // An empty object, unlike null, is sent as {}; it decodes and then fails the same check as in
  // the payload test.
  auto revoke = Apply(kRefreshTokenRevoke, nlohmann::ordered_json::object());
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->Message(), "raft: RefreshTokenRevoke needs jti or user_id");
  // The user id alone revokes the user's tokens. The lookup must include revoked ones, since
  // FindByJTI would no longer return j1.
  EXPECT_FALSE(Apply(kRefreshTokenRevoke, {{"user_id", 7}}));
  EXPECT_TRUE((*tokens_->FindByJTIIncludingRevoked(ctx_, "j1"))->IsRevoked());

  // The e-mail address decides, whatever the id says.
  EXPECT_FALSE(Apply(kUserDelete, {{"user_id", 99}, {"email", "ann@example.com"}}, At(4)));
  EXPECT_FALSE(Account("ann@example.com"));
  EXPECT_FALSE(Apply(kUserDelete, nlohmann::ordered_json::object()));
  EXPECT_FALSE(Apply(kPasskeyUpsert, {{"credential_id", "c1"}})) << "no passkey store: accepted";
  // The fixture's own repository still reads the table, which proves that the accepted entry wrote
  // no row.
  EXPECT_FALSE(*passkeys_->GetByCredentialID(ctx_, "c1"));
}

// An entry written by an earlier release still makes the same passkey row.
TEST_P(AccountAppliersTest, EntriesOfEarlierReleasesMakeTheSameRows) {
  Register(passkeys_.get());
  // The text equals the filled PasskeyUpsert golden and is spelled out rather than built from the
  // struct, so a renamed field makes this test fail.
  ASSERT_FALSE(Apply(
      command::kPasskeyUpsert,
      nlohmann::ordered_json::parse(
          R"({"credential_id":"cid","user_email":"a@b.c","user_handle":"uh","credential":"{}","name":"key","rp_id":"example.org","created_at":"2026-12-14T10:00:00Z","last_used_at":"2026-12-14T11:00:00Z"})")));
  auto k = *passkeys_->GetByCredentialID(ctx_, "cid");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->UserEmail, "a@b.c");
  EXPECT_EQ(k->UserHandle, "uh");
  EXPECT_EQ(k->Credential, "{}");
  EXPECT_EQ(k->Name, "key");
  EXPECT_EQ(k->RPID, "example.org");
  EXPECT_EQ(k->CreatedAt, *raft::ParseTimestamp("2026-12-14T10:00:00Z"));
  EXPECT_EQ(k->LastUsedAt, *raft::ParseTimestamp("2026-12-14T11:00:00Z"));

  ASSERT_FALSE(Apply(command::kPasskeyDelete, {{"credential_id", "cid"}}));
  EXPECT_FALSE(*passkeys_->GetByCredentialID(ctx_, "cid"));
}

// A replicated sign-out denies the token on this node until it expires; one without a token id
// changes nothing.
TEST_P(AccountAppliersTest, SignOutsReachThisNodesDenyList) {
  Register(nullptr);
  EXPECT_FALSE(
      Apply(command::kAccessTokenRevoke, {{"jti", "j1"}, {"expires_at", "2026-12-14T11:00:00Z"}}));
  EXPECT_FALSE(Apply(command::kAccessTokenRevoke, nlohmann::ordered_json::object()));
  ASSERT_EQ(denied_.size(), 1u);
  EXPECT_EQ(denied_[0].first, "j1");
  // The deadline is the expiry from the payload, not the time of the entry.
  EXPECT_EQ(denied_[0].second, *raft::ParseTimestamp("2026-12-14T11:00:00Z"));
}

// TEST_P bodies run only for an instantiated suite, so the fixture tests above depend on this
// line.
KELDRA_DB_TEST_SUITE(AccountAppliersTest);

}  // namespace
}  // namespace keldra::auth::users
