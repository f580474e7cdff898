/*
 * Tests the account rules of UserService on top of repositories, a token service and an invitation
 * service that share one test database. The fixture builds these from the repositories up, and
 * Build() can replace the user service by one wired to a FakeReplicator while the stored rows
 * stay. A submit then goes through Record(), which logs it and may refuse it, and on to Apply(),
 * which writes to the same users repository the service reads. A test can so compare what was
 * submitted, what was stored and what the service answered. Submitted writes become visible
 * locally only when applies_to is set before the first call.
 */
#include "auth/users/service.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "auth/invitations/tables.h"
#include "auth/users/service_tuning.h"
#include "auth/users/tables.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"

namespace keldra::auth::users {
namespace {

using namespace std::chrono_literals;

// A sentinel of its own lets the gated deletion check with Is() that the error of RequireRelease
// reaches the caller with its chain intact.
inline const Sentinel kErrMixed{"mixed versions"};

// An enabled consensus layer that records what it is asked and fails as scripted.
class FakeReplicator final : public RaftReplicator {
 public:
  // Fields a command does not carry stay empty: a deletion has neither hash nor role, a password
  // change has no role.
  struct Call {
    std::string kind, email, hash, role;
  };

  bool Enabled() const override { return enabled; }
  Status SubmitUserDelete(const Context&, std::string_view email) override {
    return Record({"delete", std::string(email), "", ""});
  }
  Status SubmitUserPasswordChange(const Context&, std::string_view email,
                                  std::string_view hash) override {
    return Record({"password", std::string(email), std::string(hash), ""});
  }
  Status SubmitUserUpsert(const Context&, std::string_view email, std::string_view hash,
                          std::string_view role) override {
    return Record({"upsert", std::string(email), std::string(hash), std::string(role)});
  }
  // The question is not recorded, so it never shifts the counts and indexes that tests take from
  // Calls().
  Status RequireRelease(const Context&) const override {
    if (lagging) return Fail(WrapAs(kErrMixed, "not every node runs this version", Error("x")));
    return Ok();
  }

  // Fails the next submits with these texts, one each; "*" prefix: fail forever.
  void FailWith(std::vector<std::string> errors) {
    // assign() replaces what is left of the previous script, so FailWith({}) ends a "*" failure
    // that would otherwise go on forever.
    std::lock_guard lock(mu);
    failures.assign(errors.begin(), errors.end());
  }
  // Returns a copy taken under the lock, so a list fetched earlier does not grow with later
  // submits and has to be fetched again.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  bool enabled = true;
  bool lagging = false;
  // Where a committed command lands, as the appliers would write it on this node; null: nowhere.
  UserRepository* applies_to = nullptr;

 private:
  // Logs the call before looking at the script, so refused submits count in Calls() too. A plain
  // text is popped as it is returned, while a "*" text stays at the front and answers every later
  // submit. With {"a", "b"} the first two submits fail and the third is applied.
  Status Record(Call call) {
    {
      // The lock ends with this block, so mu is not held during the repository work in Apply().
      std::lock_guard lock(mu);
      calls.push_back(call);
      if (!failures.empty()) {
        std::string err = failures.front();
        if (err[0] == '*') return Fail(Error(err.substr(1)));
        failures.pop_front();
        return Fail(Error(err));
      }
    }
    return Apply(call);
  }

  // Plays the committed command on applies_to, finding the account by email because commands carry
  // no ID. An upsert creates a missing account but changes only the role of an existing one, which
  // is why a role change can come with an empty hash. A password change or deletion of a missing
  // account succeeds without doing anything.
  Status Apply(const Call& call) {
    if (applies_to == nullptr) return Ok();
    Context ctx = Context::Background();
    auto found = applies_to->FindByEmail(ctx, call.email);
    if (!found) return Fail(found.error());
    if (call.kind == "upsert" && !*found) {
      User u{.Email = call.email, .PasswordHash = call.hash, .Role = call.role};
      return applies_to->Create(ctx, u);
    }
    if (!*found) return Ok();
    if (call.kind == "upsert") return applies_to->UpdateRole(ctx, (*found)->ID, call.role);
    if (call.kind == "password") return applies_to->UpdatePassword(ctx, (*found)->ID, call.hash);
    // What is left here is "delete", the one kind not handled above.
    return applies_to->Delete(ctx, (*found)->ID);
  }

  // Guards calls and failures. The public switches are read without it, so tests set them between
  // service calls, not during one.
  std::mutex mu;
  std::vector<Call> calls;
  std::deque<std::string> failures;
};

class UserServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp() returns from that function alone, so without this check the lines
    // below would go on to use the database.
    if (IsSkipped()) return;
    for (const db::Table& t :
         {UsersTable(), PasskeysTable(), RefreshTokensTable(), invitations::InvitationsTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    // Order matters: the token and invitation services are built on repositories made just before
    // them, and Build() dereferences users_ and inv_.
    users_ = NewUserRepository(Db());
    refresh_ = NewRefreshTokenRepository(Db());
    tokens_ = NewTokenService(*refresh_, "access", "refresh", 1h, 24h);
    inv_repo_ = invitations::NewRepository(Db());
    inv_ = invitations::NewService(*inv_repo_, log::Logger(log::Options{.to_stderr = false}));
    Build();
  }

  // The service, local only unless a replicator is given.
  void Build(RaftReplicator* raft = nullptr) {
    // Cost 4 is the lowest bcrypt accepts and keeps the many hashes cheap. The short retry times
    // leave room for several attempts yet keep the cases that fail forever brief.
    svc_ = NewUserService(
        *users_, tokens_.get(), *inv_, raft,
        UserServiceTuning{.bcrypt_cost = 4, .retry_budget = 300ms, .retry_interval = 10ms});
  }

  // Registers with the password the other tests log in with, "passw0rd". It uses EXPECT because
  // ASSERT cannot return a value, so after a failure the test goes on with a default User.
  User Register(std::string email, std::optional<std::string> invite = std::nullopt) {
    std::optional<std::string_view> token;
    // The view points into the by-value parameter invite, which lives until the service call has
    // returned.
    if (invite) token = *invite;
    auto u = svc_->Register(ctx_, email, "passw0rd", token);
    EXPECT_TRUE(u) << email << ": " << u.error().Message();
    return u ? *u : User{};
  }

  std::string Invite(std::string email) {
    auto created = inv_->CreateInvitation(ctx_, 1, "http://h", email);
    EXPECT_TRUE(created);
    return created->Token;
  }

  // Signs the user in once, so that there is a refresh row to revoke.
  std::string Session(const User& u) {
    auto pair = tokens_->GenerateTokens(ctx_, u);
    EXPECT_TRUE(pair);
    return pair->RefreshToken;
  }

  // Reads past the service, straight from the repository. A failed read and a missing account both
  // give "", which differs from any bcrypt hash.
  std::string StoredHash(AccountID id) {
    auto u = users_->FindByID(ctx_, id);
    return u && *u ? (*u)->PasswordHash : "";
  }

  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order, so svc_ goes first and each service goes before the
  // repository it was built on.
  std::unique_ptr<UserRepository> users_;
  std::unique_ptr<RefreshTokenRepository> refresh_;
  std::unique_ptr<TokenService> tokens_;
  std::unique_ptr<invitations::Repository> inv_repo_;
  std::unique_ptr<invitations::Service> inv_;
  std::unique_ptr<UserService> svc_;
};

TEST_P(UserServiceTest, FirstAccountIsTheAdministratorAndLaterOnesNeedAnInvitation) {
  User admin = Register(" Admin@Example.com ");
  // The address is trimmed and lower-cased before it is stored; the same form is expected from
  // invitations and lookups further down.
  EXPECT_EQ(admin.Email, "admin@example.com");
  EXPECT_EQ(admin.Role, "ADMIN");
  // "$2b$" is the version prefix of a bcrypt hash, which shows that the password itself was not
  // stored.
  EXPECT_EQ(admin.PasswordHash.substr(0, 4), "$2b$");

  auto second = svc_->Register(ctx_, "b@example.com", "passw0rd", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrRegistrationDisabled));
  EXPECT_EQ(second.error().Message(), "registration is disabled: users already exist");
  EXPECT_FALSE(svc_->Register(ctx_, "b@example.com", "passw0rd", "")) << "empty is no token";

  std::string token = Invite("  Friend@Example.COM ");
  // The mismatch must not use up the invitation: the same token registers its rightful owner a few
  // lines below.
  auto mismatch = svc_->Register(ctx_, "other@example.com", "passw0rd", token);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(kErrInvitationEmailMismatch));
  EXPECT_EQ(mismatch.error().Message(),
            "invitation email mismatch: invitation is for friend@example.com");

  User friend_ = Register(" FRIEND@example.com", token);
  EXPECT_EQ(friend_.Role, "USER");
  EXPECT_EQ(friend_.Email, "friend@example.com");
  // The address is taken by now as well, yet the expected answer is about the token, so the
  // invitation is judged before the address.
  auto reused = svc_->Register(ctx_, "friend@example.com", "passw0rd", token);
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().Is(kErrInvalidInvitation));
  EXPECT_EQ(reused.error().Message(),
            "invalid invitation: invalid or already used invitation token");

  // A deleted account's address stays taken.
  ASSERT_TRUE(svc_->Delete(ctx_, admin.ID, friend_.ID));
  // A fresh invitation rules out the token as the cause, which leaves the address as the only
  // reason to refuse.
  auto again = svc_->Register(ctx_, "friend@example.com", "passw0rd", Invite("friend@example.com"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrEmailAlreadyExists)) << again.error().Message();
  EXPECT_EQ(*svc_->Count(ctx_), 1);
}

TEST_P(UserServiceTest, RegistrationAppliesThePasswordPolicy) {
  auto weak = svc_->Register(ctx_, "a@example.com", "password", std::nullopt);
  ASSERT_FALSE(weak);
  EXPECT_TRUE(weak.error().Is(kErrWeakPassword));
  EXPECT_EQ(*svc_->Count(ctx_), 0) << "nothing was created";
  // What bcrypt would cut short is refused as the policy's own answer, not as a hashing failure.
  for (const std::string& unstorable :
       {std::string(72, 'a') + "1", std::string("abcdefg1\0tail", 13)}) {
    // Both samples have enough characters, a letter and a digit, so only the storage rule can
    // refuse them. The first is 72 + 1 = 73 bytes, one too many. The second is 8 + 1 + 4 = 13
    // bytes, and its length is passed explicitly because a C string would end at the NUL.
    auto refused = svc_->Register(ctx_, "a@example.com", unstorable, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kErrPasswordNotStorable)) << refused.error().Message();
    // Comparing addresses works because the sentinels are inline variables, with one object for
    // the whole program.
    EXPECT_EQ(PasswordRefusal(refused.error()), &kErrPasswordNotStorable);
  }
  EXPECT_EQ(*svc_->Count(ctx_), 0);
  User admin = Register("admin@example.com");
  // 73 digits and a letter make 74 bytes, so a reset is held to the same limit as a registration.
  auto reset = svc_->ResetPassword(ctx_, admin.ID, std::string(73, '1') + "a");
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().Is(kErrPasswordNotStorable));
  EXPECT_EQ(PasswordRefusal(Error("disk full")), nullptr);
}

TEST(PasswordPolicyTest, CountsCharactersAndAsksForAnASCIILetterAndDigit) {
  // Length is counted in characters, not bytes: six two-byte letters plus "a1" are 8 characters in
  // 14 bytes and pass, while four plus "a1" are 6 characters in 10 bytes and fail. The literals
  // are split before "a1" because a hex escape takes in every hex digit that follows, and both 'a'
  // and '1' are hex digits.
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"abcdefgh", false},
      {"abcdefg1", true},
      {"abcde1f", false},
      {"12345678", false},
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa8"
       "a1",
       true},  // 6 non-ASCII letters
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", false},  // no ASCII
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"
       "a1",
       false},  // 6 characters in 10 bytes
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PasswordMeetsPolicy(c.password), c.ok) << c.password;
}

TEST_P(UserServiceTest, LoginDoesNotTellUnknownAddressesFromWrongPasswords) {
  User admin = Register("admin@example.com");
  auto ok = svc_->Login(ctx_, "  ADMIN@example.com", "passw0rd");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ID, admin.ID);
  // A wrong password, an unknown address and an empty password must give the same sentinel and the
  // same text. Any added detail would tell a caller which addresses have an account.
  for (auto [email, password] :
       {std::pair{"admin@example.com", "wrong"}, std::pair{"nobody@example.com", "passw0rd"},
        std::pair{"admin@example.com", ""}}) {
    auto refused = svc_->Login(ctx_, email, password);
    ASSERT_FALSE(refused) << email;
    EXPECT_TRUE(refused.error().Is(kErrInvalidCredentials)) << email;
    EXPECT_EQ(refused.error().Message(), "invalid credentials");
  }
  EXPECT_TRUE(svc_->VerifyPassword(admin.PasswordHash, "passw0rd"));
  EXPECT_FALSE(svc_->VerifyPassword(admin.PasswordHash, "passw0rD"));
}

TEST_P(UserServiceTest, TheLastAdministratorStays) {
  User admin = Register("admin@example.com");
  User bob = Register("bob@example.com", Invite("bob@example.com"));

  // Here both refusals would fit, as the only administrator demotes themselves; the rule about
  // oneself is expected to win.
  EXPECT_EQ(svc_->UpdateRole(ctx_, admin.ID, admin.ID, "USER").error().Message(),
            "cannot demote yourself");
  // Bob is a plain USER, and still the answer concerns the target, not his rights: these calls do
  // not refuse an actor for lacking the administrator role.
  EXPECT_TRUE(
      svc_->UpdateRole(ctx_, bob.ID, admin.ID, "USER").error().Is(kErrCannotDemoteLastAdmin));
  EXPECT_TRUE(svc_->Delete(ctx_, bob.ID, admin.ID).error().Is(kErrCannotDeleteLastAdmin));
  // Role names are case-sensitive: "ADMIN" is a role, "admin" is not.
  EXPECT_EQ(svc_->UpdateRole(ctx_, admin.ID, bob.ID, "admin").error().Message(), "invalid role");

  ASSERT_TRUE(svc_->UpdateRole(ctx_, admin.ID, bob.ID, "ADMIN"));
  EXPECT_TRUE(svc_->UpdateRole(ctx_, admin.ID, bob.ID, "ADMIN")) << "promoting twice is fine";
  EXPECT_TRUE(svc_->UpdateRole(ctx_, admin.ID, admin.ID, "USER").error().Is(kErrCannotDemoteSelf))
      << "even with another administrator";
  // Allowed because bob was promoted above: two administrators become one. From then on bob is the
  // last one, and the deletion below is refused.
  ASSERT_TRUE(svc_->UpdateRole(ctx_, bob.ID, admin.ID, "USER"));
  EXPECT_EQ((*svc_->GetByID(ctx_, admin.ID))->Role, "USER");
  EXPECT_TRUE(svc_->Delete(ctx_, admin.ID, bob.ID).error().Is(kErrCannotDeleteLastAdmin));
}

TEST_P(UserServiceTest, DeletionRevokesTheAccountsSessions) {
  User admin = Register("admin@example.com");
  User bob = Register("bob@example.com", Invite("bob@example.com"));
  std::string session = Session(bob);
  std::string admin_session = Session(admin);
  ASSERT_TRUE(svc_->Delete(ctx_, admin.ID, bob.ID));
  // The star unwraps the Result, so what is tested is the empty optional: a deleted account is an
  // absence, not an error.
  EXPECT_FALSE(*svc_->GetByID(ctx_, bob.ID));
  EXPECT_FALSE(*svc_->GetByEmail(ctx_, "BOB@example.com"));
  EXPECT_FALSE(tokens_->ValidateRefreshToken(ctx_, session));
  // Only the deleted account's sessions end; the actor's own stays valid.
  EXPECT_TRUE(tokens_->ValidateRefreshToken(ctx_, admin_session));
  EXPECT_TRUE(svc_->Delete(ctx_, admin.ID, 999)) << "an unknown account is no error";
  auto list = svc_->List(ctx_, 0, 10);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_P(UserServiceTest, PasswordChangesCheckTheCurrentPasswordAndThePolicy) {
  User admin = Register("admin@example.com");
  std::string session = Session(admin);
  EXPECT_TRUE(svc_->ChangePassword(ctx_, admin.ID, "wrong", "newpassw0rd")
                  .error()
                  .Is(kErrWrongCurrentPassword));
  // The current password is right here, so the refusal comes from the policy: "short1" has a
  // letter and a digit but just 6 characters.
  EXPECT_TRUE(
      svc_->ChangePassword(ctx_, admin.ID, "passw0rd", "short1").error().Is(kErrWeakPassword));
  // An unknown ID gets the credentials error rather than one of its own, and ResetPassword answers
  // the same way below.
  EXPECT_TRUE(svc_->ChangePassword(ctx_, 999, "passw0rd", "newpassw0rd")
                  .error()
                  .Is(kErrInvalidCredentials));
  EXPECT_TRUE(tokens_->ValidateRefreshToken(ctx_, session)) << "failed changes revoke nothing";

  ASSERT_TRUE(svc_->ChangePassword(ctx_, admin.ID, "passw0rd", "newpassw0rd"));
  EXPECT_TRUE(svc_->Login(ctx_, "admin@example.com", "newpassw0rd"));
  EXPECT_FALSE(svc_->Login(ctx_, "admin@example.com", "passw0rd"));
  EXPECT_FALSE(tokens_->ValidateRefreshToken(ctx_, session)) << "every session ends";

  ASSERT_TRUE(svc_->ResetPassword(ctx_, admin.ID, "resetpassw0rd"));
  EXPECT_TRUE(svc_->Login(ctx_, "admin@example.com", "resetpassw0rd"));
  EXPECT_TRUE(svc_->ResetPassword(ctx_, 999, "resetpassw0rd").error().Is(kErrInvalidCredentials));
}

TEST_P(UserServiceTest, WithTheLayerOnWritesAreSubmittedAndRetriedWithoutALeader) {
  FakeReplicator raft;
  raft.applies_to = users_.get();
  Build(&raft);
  // Both texts belong to the failures the service retries. Each is used up by one submit, so the
  // third attempt gets through and is the one at index 2.
  raft.FailWith({"forward: not the leader", "raft: disabled"});
  User admin = Register("admin@example.com");
  auto calls = raft.Calls();
  ASSERT_EQ(calls.size(), 3u) << "two refusals, then success";
  EXPECT_EQ(calls[2].kind, "upsert");
  EXPECT_EQ(calls[2].email, "admin@example.com");
  // The hash submitted is the hash stored, so hashing happens before the submit and the commands
  // carry no clear password.
  EXPECT_EQ(calls[2].hash, admin.PasswordHash);
  EXPECT_EQ(calls[2].role, "ADMIN");
  EXPECT_NE(admin.ID, 0) << "the account as the applier made it";

  // A password change is only submitted: the applier writes it, here as everywhere.
  std::string session = Session(admin);
  ASSERT_TRUE(svc_->ChangePassword(ctx_, admin.ID, "passw0rd", "newpassw0rd"));
  calls = raft.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].kind, "password");
  EXPECT_TRUE(svc_->VerifyPassword(calls[3].hash, "newpassw0rd"));
  EXPECT_EQ(StoredHash(admin.ID), calls[3].hash);
  EXPECT_FALSE(tokens_->ValidateRefreshToken(ctx_, session));

  // Another failure is not retried.
  raft.FailWith({"*disk full"});
  std::size_t before = raft.Calls().size();
  EXPECT_FALSE(svc_->ResetPassword(ctx_, admin.ID, "otherpassw0rd"));
  // The failure is scripted to last, so a service that retried it would show more than one new
  // call.
  EXPECT_EQ(raft.Calls().size(), before + 1);

  // Role changes and deletions reach this node through the applier, and only then.
  raft.FailWith({});
  User bob = Register("bob@example.com", Invite("bob@example.com"));
  ASSERT_TRUE(svc_->UpdateRole(ctx_, admin.ID, bob.ID, "ADMIN"));
  EXPECT_EQ(raft.Calls().back().kind, "upsert");
  EXPECT_EQ(raft.Calls().back().hash, "") << "a role change carries no hash";
  EXPECT_EQ((*svc_->GetByID(ctx_, bob.ID))->Role, "ADMIN");
  session = Session(bob);
  ASSERT_TRUE(svc_->Delete(ctx_, admin.ID, bob.ID));
  EXPECT_EQ(raft.Calls().back().kind, "delete");
  EXPECT_EQ(raft.Calls().back().email, "bob@example.com");
  EXPECT_FALSE(*svc_->GetByID(ctx_, bob.ID));
  EXPECT_FALSE(tokens_->ValidateRefreshToken(ctx_, session));

  raft.lagging = true;
  // Registration passes while a member lags; only the deletion that follows is held back by the
  // release check.
  User carol = Register("carol@example.com", Invite("carol@example.com"));
  auto gated = svc_->Delete(ctx_, admin.ID, carol.ID);
  ASSERT_FALSE(gated);
  EXPECT_TRUE(gated.error().Is(kErrMixed));
  EXPECT_TRUE(*svc_->GetByID(ctx_, carol.ID)) << "nothing deleted";
}

// A node cut off from its quorum never answers success for a write the cluster did not take, and
// keeps nothing of it: what a later snapshot would take away again was never there.
TEST_P(UserServiceTest, WritesTheClusterRefusesLeaveNoLocalTrace) {
  // These accounts are made by the service from SetUp(), which has no replicator, so they exist
  // before the cluster starts refusing. Bob is made an administrator beside admin so that his
  // demotion and deletion pass the last-administrator rule and fail at the submit.
  User admin = Register("admin@example.com");
  User bob = Register("bob@example.com", Invite("bob@example.com"));
  ASSERT_TRUE(svc_->UpdateRole(ctx_, admin.ID, bob.ID, "ADMIN"));
  std::string dave_invite = Invite("dave@example.com");
  FakeReplicator raft;
  raft.applies_to = users_.get();
  Build(&raft);
  // The text is one that is retried and the "*" makes it permanent, so every write below runs
  // until its retry budget is spent.
  raft.FailWith({"*raft: not the leader and no known leader to forward to"});

  struct Case {
    std::string name;
    std::function<Status()> write;
  };
  // Each write is valid in itself, so the cluster's refusal is the only reason to fail. As none
  // may change anything, all cases start from the same state and their order does not matter.
  const std::vector<Case> cases = {
      {"registration by invitation",
       [&]() -> Status {
         auto u = svc_->Register(ctx_, "dave@example.com", "passw0rd", dave_invite);
         return u ? Ok() : Status(Fail(u.error()));
       }},
      {"role change", [&] { return svc_->UpdateRole(ctx_, admin.ID, bob.ID, "USER"); }},
      {"deletion", [&] { return svc_->Delete(ctx_, admin.ID, bob.ID); }},
      {"password reset", [&] { return svc_->ResetPassword(ctx_, bob.ID, "otherpassw0rd"); }},
      {"password change",
       [&] { return svc_->ChangePassword(ctx_, bob.ID, "passw0rd", "otherpassw0rd"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = raft.Calls().size();
    Status st = c.write();
    ASSERT_FALSE(st) << "no success for a write that was not committed";
    EXPECT_NE(st.error().Message().find("nothing was"), std::string::npos) << st.error().Message();
    // More than one new call proves a retry: one attempt alone would give exactly before + 1.
    EXPECT_GT(raft.Calls().size(), before + 1) << "retried while no leader is known";
    auto stored = svc_->GetByID(ctx_, bob.ID);
    // ASSERT guards the lines below, which dereference both the Result and the optional.
    ASSERT_TRUE(stored && *stored) << "bob is still here";
    EXPECT_EQ((*stored)->Role, "ADMIN");
    EXPECT_EQ((*stored)->PasswordHash, bob.PasswordHash);
    EXPECT_FALSE(*svc_->GetByEmail(ctx_, "dave@example.com"));
    EXPECT_EQ(*svc_->Count(ctx_), 2);
  }
  // The invitation was not used up by the refused registration.
  raft.FailWith({});
  // The token from before the refusals still works once the script is cleared, this time through
  // an upsert that is applied.
  User dave = Register("dave@example.com", dave_invite);
  EXPECT_EQ(dave.Role, "USER");
}

TEST_P(UserServiceTest, TheFirstAccountIsUndoneEverywhereWhenItsLocalStepFails) {
  FakeReplicator raft;
  raft.applies_to = users_.get();
  Build(&raft);
  // The upsert has already been committed and applied when the callback fails. A local rollback
  // could not take that back, so the service is expected to submit a deletion as well, seen below
  // as the last call.
  auto failed = svc_->RegisterFirst(ctx_, "admin@example.com", "passw0rd",
                                    [] { return Status(Failf("config not writable")); });
  ASSERT_FALSE(failed);
  // The callback's error comes back word for word, with no text added around it.
  EXPECT_EQ(failed.error().Message(), "config not writable");
  EXPECT_EQ(*svc_->Count(ctx_), 0);
  EXPECT_EQ(raft.Calls().back().kind, "delete");
  // With the count back at 0 registration is open again, so the failed attempt does not lock the
  // installation out of its first account.
  auto done = svc_->RegisterFirst(ctx_, "root@example.com", "passw0rd", [] { return Ok(); });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Role, "ADMIN");
  auto again = svc_->RegisterFirst(ctx_, "other@example.com", "passw0rd", [] { return Ok(); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrRegistrationDisabled));
}

// applies_to stays null and no submit is expected, so every change seen here must have been
// written by the service itself.
TEST_P(UserServiceTest, ADisabledLayerChangesOnlyThisNode) {
  FakeReplicator raft;
  raft.enabled = false;
  raft.lagging = true;  // the release gate is not asked while the layer is off
  Build(&raft);
  User admin = Register("admin@example.com");
  User bob = Register("bob@example.com", Invite("bob@example.com"));
  ASSERT_TRUE(svc_->ResetPassword(ctx_, admin.ID, "newpassw0rd"));
  EXPECT_NE(StoredHash(admin.ID), admin.PasswordHash);
  ASSERT_TRUE(svc_->UpdateRole(ctx_, admin.ID, bob.ID, "ADMIN"));
  ASSERT_TRUE(svc_->Delete(ctx_, admin.ID, bob.ID));
  EXPECT_TRUE(raft.Calls().empty());
}

// TEST_P bodies run only when instantiated; with this single value each runs once, on SQLite.
INSTANTIATE_TEST_SUITE_P(SQLite, UserServiceTest, ::testing::Values(db::Dialect::kSQLite),
                         keldra::testing::DialectTestName);

}  // namespace
}  // namespace keldra::auth::users
