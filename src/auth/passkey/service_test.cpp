/*
 * Tests the passkey service by calling its handlers directly with hand-built requests, a software
 * authenticator in place of a browser and a clock the tests move. The fixture migrates the user
 * and passkey tables, mocks the user service so that one account exists, and replaces StartSession
 * with a stub that notes who signed in. Register and SignIn each run a whole begin and finish
 * pair. For the replicated case, a fake replicator encodes each upsert as a log payload, decodes
 * it and applies the result to the repositories of several nodes.
 */
#include "auth/passkey/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/middleware/auth.h"
#include "auth/users/commands.h"
#include "auth/users/tables.h"
#include "cluster/raft/payloads.h"
#include "cluster/raft/submitter.h"
#include "lib/crypto/base64.h"
#include "lib/db/schema.h"
#include "testing/auth_mocks.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/soft_authenticator.h"
#include "testing/temp_dir.h"

namespace keldra::auth::passkey {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using json = nlohmann::json;
using keldra::testing::SoftAuthenticator;

// The port is part of both the host and the origin, so the expected id "keldra.example" also shows
// that it is dropped.
constexpr char kHost[] = "keldra.example:8443";
constexpr char kOrigin[] = "https://keldra.example:8443";
constexpr char kAda[] = "ada@example.com";

// Covers the origin taken from the header, the fallback to scheme and Host when it is empty, and
// the refusals for IP addresses, foreign hosts and unusable origins.
TEST(RelyingPartyID, DerivesTheIDFromThePageAddress) {
  const struct {
    const char* origin;
    const char* host;
    bool tls;
    const char* want;  // the id, or a piece of the error
  } cases[] = {
      {"https://Keldra.Example:8443", "keldra.example:8443", true, "keldra.example"},
      {"", "keldra.example:8443", true, "keldra.example"},
      {"  http://localhost:8080 ", "localhost:8080", false, "localhost"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", false, "not an IP address"},
      {"", "[::1]:8080", false, "not an IP address"},
      {"https://evil.example", "keldra.example", true,
       "origin https://evil.example does not match this server's address"},
      {"null", "keldra.example", true, "cannot tell which address"},
      {"https://user@keldra.example", "keldra.example", true, "cannot tell which address"},
  };
  for (const auto& c : cases) {
    auto id = RelyingPartyID(c.origin, c.host, c.tls, nullptr);
    const std::string got = id ? *id : id.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.origin << " " << c.host << ": " << got;
    // Success is recognized by the expected text, so a new case that should succeed with another
    // id has to be added to this condition too.
    EXPECT_EQ(id.has_value(),
              std::string(c.want) == "keldra.example" || std::string(c.want) == "localhost")
        << c.origin;
  }
}

// The payload a submit hands to consensus, as it would be written into the log.
class Wire final : public cluster::raft::Submitter {
 public:
  bool Enabled() const override { return true; }
  Status SubmitJSON(const Context&, cluster::raft::CommandType,
                    const nlohmann::ordered_json& json) override {
    // Keeps the latest payload only; a second submit on the same object replaces it.
    payload = json.dump();
    return Ok();
  }
  Status RequireRelease(const Context&) const override { return Ok(); }
  std::string payload;
};

// Writes what a replicated submit carries into every node's table, the way the log's appliers
// do, so a test can see a passkey travel between nodes.
class WireReplicator final : public Replicator {
 public:
  // The repositories are borrowed and must outlive this object.
  explicit WireReplicator(std::vector<users::PasskeyRepository*> nodes)
      : nodes_(std::move(nodes)) {}
  bool Enabled() const override { return true; }
  Status SubmitPasskeyUpsert(const Context& ctx, const users::Passkey& row) override {
    // Counted before the failure check, so refused attempts are included in the number.
    ++upserts;
    if (fail) return Fail(Error("not the leader"));
    Wire wire;
    if (auto st = users::SubmitPasskeyUpsert(ctx, wire, row); !st) return st;
    // The nodes receive the decoded row and not the caller's, so a field the payload fails to
    // carry would be missing from their tables and show up in a test.
    auto p = cluster::raft::DecodePayload<users::PasskeyUpsertPayload>(wire.payload);
    if (!p) return Fail(p.error());
    const users::Passkey& applied = *p;
    for (users::PasskeyRepository* node : nodes_) {
      // Stops at the first node that fails; nodes earlier in the list keep the row.
      if (auto ok = node->Upsert(ctx, applied); !ok) return ok;
    }
    return Ok();
  }
  Status SubmitPasskeyDelete(const Context& ctx, std::string_view id) override {
    if (fail) return Fail(Error("not the leader"));
    for (users::PasskeyRepository* node : nodes_) {
      if (auto ok = node->Delete(ctx, id); !ok) return ok;
    }
    return Ok();
  }
  Status RequireRelease(const Context&) const override {
    if (lagging) return Fail(Error("node-b runs an older release"));
    return Ok();
  }
  int upserts = 0;
  bool fail = false;
  bool lagging = false;

 private:
  std::vector<users::PasskeyRepository*> nodes_;
};

class PasskeyService : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one must check for it
    // before it uses the database.
    if (IsSkipped()) return;
    for (const db::Table& t : {users::UsersTable(), users::PasskeysTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    repo_ = users::NewPasskeyRepository(Db(), clock_);
    // Knows a single account. ada_deleted_ is read on each call, so a test can remove the account
    // halfway through.
    ON_CALL(users_, GetByEmail(_, _))
        .WillByDefault([this](const Context&,
                              std::string_view email) -> Result<std::optional<users::User>> {
          if (email != kAda || ada_deleted_) return std::optional<users::User>();
          return std::optional<users::User>(users::User{.ID = 7, .Email = kAda, .Role = "USER"});
        });
    service_ = NewService(repo_.get(), nullptr);
  }

  // Services made here share the clock, the mocked users and signed_in_, but each has its own set
  // of open ceremonies. A null repl means writes go straight to the given repository.
  std::unique_ptr<Service> NewService(users::PasskeyRepository* repo, Replicator* repl) {
    return std::make_unique<Service>(Deps{
        .Logger = std::nullopt,
        .Users = &users_,
        .Repo = repo,
        .Repl = [repl] { return repl; },
        .StartSession = [this](const http::Request&, http::Response&,
                               const users::User& user) -> Result<users::TokenPair> {
          signed_in_ = user.Email;
          return users::TokenPair{.ExpiresIn = 3600};
        },
        .clock = &clock_,
    });
  }

  struct Answer {
    int status;
    json body;
  };
  // No router or guard runs, so this sets what they would provide: the signed-in e-mail and the
  // path parameter. An empty e-mail makes the request anonymous, and an empty origin leaves the
  // header out.
  Answer Call(Service& svc, void (Service::*handler)(http::Request&, http::Response&),
              std::string target, std::string body = "", std::string email = kAda,
              std::string origin = kOrigin) {
    http::Request req;
    req.SetTarget(target);
    req.headers.Set("Host", kHost);
    if (!origin.empty()) req.headers.Set("Origin", origin);
    req.tls = true;
    req.body = std::move(body);
    if (!email.empty()) req.Set(middleware::kUserEmailKey, email);
    if (auto pos = target.find("/passkeys/"); pos != std::string::npos) {
      // "/passkeys/" is 10 characters long, so for "/passkeys/abc" the parameter becomes "abc".
      req.params["credential_id"] = target.substr(pos + 10);
    }
    http::Response resp;
    (svc.*handler)(req, resp);
    // A body that is not JSON becomes a discarded value instead of throwing, so the test can still
    // look at the status.
    return {resp.status, json::parse(resp.body, nullptr, false)};
  }
  Answer Call(void (Service::*handler)(http::Request&, http::Response&), std::string target,
              std::string body = "", std::string email = kAda) {
    return Call(*service_, handler, std::move(target), std::move(body), std::move(email));
  }

  // Registers the authenticator's passkey for e-mail; gives the finish answer.
  Answer Register(Service& svc, SoftAuthenticator& a, std::string email = kAda,
                  std::string name = "") {
    Answer begun = Call(svc, &Service::HandleRegisterBegin, "/register/begin",
                        json{{"name", name}}.dump(), email);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(begun.status, 200) << begun.body.dump();
    return Call(svc, &Service::HandleRegisterFinish,
                "/register/finish?session=" + begun.body["session"].get<std::string>(),
                a.Register(begun.body["options"], kOrigin), email);
  }
  // Both calls are anonymous, since the account has to come from the passkey itself. The tweaks
  // change what the authenticator puts into its answer.
  Answer SignIn(Service& svc, SoftAuthenticator& a, const SoftAuthenticator::Tweaks& t = {}) {
    Answer begun = Call(svc, &Service::HandleLoginBegin, "/login/begin", "", "");
    EXPECT_EQ(begun.status, 200) << begun.body.dump();
    return Call(svc, &Service::HandleLoginFinish,
                "/login/finish?session=" + begun.body["session"].get<std::string>(),
                a.Assert(begun.body["options"], kOrigin, t), "");
  }
  json StoredCredential(const SoftAuthenticator& a) {
    auto row =
        repo_->GetByCredentialID(Context::Background(), crypto::Base64URLEncode(a.credential_id));
    // The column holds the id in base64url, so the authenticator's raw bytes are encoded before
    // the lookup.
    EXPECT_TRUE(row && row->has_value());
    return json::parse((*row)->Credential);
  }

  // Members are destroyed in reverse order, so service_ goes before the clock, users and
  // repository it points to.
  keldra::testing::FakeClock clock_;
  NiceMock<keldra::testing::MockUserService> users_;
  std::unique_ptr<users::PasskeyRepository> repo_;
  std::unique_ptr<Service> service_;
  std::string signed_in_;
  bool ada_deleted_ = false;
};

TEST_P(PasskeyService, RegistersListsSignsInAndDeletes) {
  // The deletion at the end of each pass leaves the account empty, which is why the list has
  // exactly one entry on the second pass too.
  for (std::int64_t alg : {-7, -8}) {
    SoftAuthenticator a(alg);
    Answer added = Register(*service_, a, kAda, "  Laptop  ");
    ASSERT_EQ(added.status, 200) << added.body.dump();
    const std::string id = crypto::Base64URLEncode(a.credential_id);
    EXPECT_EQ(added.body["passkey"]["credential_id"], id);
    EXPECT_EQ(added.body["passkey"]["name"], "Laptop");
    EXPECT_EQ(added.body["passkey"]["rp_id"], "keldra.example");
    // The answer is built from the row in memory, which save takes by const reference, so no
    // database id reaches it.
    EXPECT_EQ(added.body["passkey"]["id"], 0);

    Answer list = Call(&Service::HandleList, "/passkeys");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body["passkeys"].size(), 1u);
    // The stored credential record must stay out of what the list shows.
    EXPECT_FALSE(list.body["passkeys"][0].contains("credential"));

    // Cleared so that the first pass cannot satisfy the check in the second.
    signed_in_.clear();
    Answer in = SignIn(*service_, a);
    ASSERT_EQ(in.status, 200) << in.body.dump();
    EXPECT_EQ(in.body["data"]["user"]["email"], kAda);
    EXPECT_EQ(in.body["data"]["expires_in"], 3600);
    EXPECT_EQ(signed_in_, kAda);

    Answer deleted = Call(&Service::HandleDelete, "/passkeys/" + id);
    ASSERT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body["deleted"], id);
    // With the row gone, the handle finds nothing, and the client sees the same text as for any
    // other refused response.
    Answer refused = SignIn(*service_, a);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, (json{{"error", "this passkey was not accepted"}}));
  }
}

TEST_P(PasskeyService, StatusAndBeginAnswerTheAddressRule) {
  Answer ok = Call(&Service::HandleStatus, "/status");
  EXPECT_EQ(ok.body, (json{{"available", true}, {"rp_id", "keldra.example"}}));
  // The Host header still names the domain. The IP check comes before the comparison of hosts, so
  // the reason speaks of the IP address and not of a mismatch.
  Answer ip = Call(*service_, &Service::HandleStatus, "/status", "", kAda, "https://10.0.0.1");
  EXPECT_EQ(ip.status, 200);
  EXPECT_EQ(ip.body["available"], false);
  EXPECT_THAT(ip.body["reason"].get<std::string>(), ::testing::HasSubstr("IP address"));
  // Both begin handlers check the address first, so they answer alike although only one of them
  // needs a signed-in user.
  for (auto handler : {&Service::HandleLoginBegin, &Service::HandleRegisterBegin}) {
    Answer begin = Call(*service_, handler, "/begin", "", kAda, "https://other.example");
    EXPECT_EQ(begin.status, 400);
    EXPECT_EQ(begin.body["error"],
              "origin https://other.example does not match this server's address");
  }
}

TEST_P(PasskeyService, CeremoniesAreSingleUseOwnedAndShortLived) {
  SoftAuthenticator a(-7);
  const std::string expired = "this passkey request expired — start again";
  // Twice.
  Answer begun = Call(&Service::HandleRegisterBegin, "/register/begin");
  const std::string session =
      "/register/finish?session=" + begun.body["session"].get<std::string>();
  // The same response is sent twice. The message matters as well as the status, because a
  // credential that is already registered also gets a 400, with another text.
  const std::string response = a.Register(begun.body["options"], kOrigin);
  ASSERT_EQ(Call(&Service::HandleRegisterFinish, session, response).status, 200);
  Answer again = Call(&Service::HandleRegisterFinish, session, response);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], expired);
  // Finished by another signed-in user.
  begun = Call(&Service::HandleRegisterBegin, "/register/begin");
  // A new authenticator, so the refusal cannot come from a credential registered earlier.
  Answer other =
      Call(&Service::HandleRegisterFinish,
           "/register/finish?session=" + begun.body["session"].get<std::string>(),
           SoftAuthenticator(-7).Register(begun.body["options"], kOrigin), "eve@example.com");
  EXPECT_EQ(other.body["error"], expired);
  // After five minutes.
  begun = Call(&Service::HandleRegisterBegin, "/register/begin");
  // The five minutes are inclusive, so one more second is needed to pass the expiry.
  clock_.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  Answer late = Call(&Service::HandleRegisterFinish,
                     "/register/finish?session=" + begun.body["session"].get<std::string>(),
                     SoftAuthenticator(-7).Register(begun.body["options"], kOrigin));
  EXPECT_EQ(late.body["error"], expired);
  // Finished under another address of this server: the ceremony stays with its site.
  begun = Call(&Service::HandleRegisterBegin, "/register/begin");
  // Built by hand because Call fixes the Host header. Without an Origin the address is derived
  // from Host, so other.example is accepted as a site and the refusal comes from checking the
  // ceremony against it.
  http::Request moved;
  moved.SetTarget("/register/finish?session=" + begun.body["session"].get<std::string>());
  moved.headers.Set("Host", "other.example");
  moved.Set(middleware::kUserEmailKey, std::string(kAda));
  moved.body = SoftAuthenticator(-7).Register(begun.body["options"], kOrigin);
  http::Response moved_resp;
  service_->HandleRegisterFinish(moved, moved_resp);
  EXPECT_EQ(moved_resp.status, 400);
  EXPECT_EQ(json::parse(moved_resp.body)["error"],
            "the passkey was not accepted: the request was begun for another site");
  // A registration ceremony does not finish a sign-in.
  begun = Call(&Service::HandleRegisterBegin, "/register/begin");
  // The stored e-mail gives the ceremony away before the assertion is looked at, so the made-up
  // challenge plays no part.
  Answer crossed = Call(
      &Service::HandleLoginFinish,
      "/login/finish?session=" + begun.body["session"].get<std::string>(),
      a.Assert({{"publicKey", {{"challenge", "x"}, {"rpId", "keldra.example"}}}}, kOrigin), "");
  EXPECT_EQ(crossed.body["error"], "this sign-in request expired — start again");
  // A failed sign-in also uses the ceremony up.
  Answer login = Call(&Service::HandleLoginBegin, "/login/begin", "", "");
  const std::string finish = "/login/finish?session=" + login.body["session"].get<std::string>();
  // The empty object fails verification with 401, but the ceremony was already taken out. The
  // valid response that follows therefore gets 400.
  EXPECT_EQ(Call(&Service::HandleLoginFinish, finish, "{}", "").status, 401);
  EXPECT_EQ(Call(&Service::HandleLoginFinish, finish, a.Assert(login.body["options"], kOrigin), "")
                .status,
            400);
}

TEST_P(PasskeyService, TheOldestCeremoniesGiveWayBeyondTheLimit) {
  std::vector<std::string> ids;
  // The bound is inclusive, so 1025 ceremonies are stored with a limit of 1024. The clock stands
  // still, so none of them expires and only the limit can remove one.
  for (std::size_t i = 0; i <= kMaxCeremonies; ++i) {
    auto put = service_->put({});
    ASSERT_TRUE(put);
    ids.push_back(put->first);
  }
  int open = 0;
  for (const std::string& id : ids) open += service_->take(id).has_value();
  EXPECT_EQ(open, static_cast<int>(kMaxCeremonies));
  EXPECT_TRUE(service_->take(ids.back()) == std::nullopt);  // taken above, so gone now
}

TEST_P(PasskeyService, DeletionIsLimitedToTheOwner) {
  SoftAuthenticator a(-7);
  ASSERT_EQ(Register(*service_, a).status, 200);
  const std::string id = crypto::Base64URLEncode(a.credential_id);
  // An existing id of another user and an id that does not exist must give the same status and
  // body.
  for (const std::string& target : {"/passkeys/" + id, std::string("/passkeys/nope")}) {
    Answer answer = Call(&Service::HandleDelete, target, "", "eve@example.com");
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body, (json{{"error", "no such passkey"}}));
  }
  // The refused attempts must leave the owner's passkey in place.
  EXPECT_EQ(Call(&Service::HandleList, "/passkeys").body["passkeys"].size(), 1u);
}

TEST_P(PasskeyService, RefusesSignInForADeletedAccountAndABackwardsCounter) {
  SoftAuthenticator a(-8);
  ASSERT_EQ(Register(*service_, a).status, 200);
  ASSERT_EQ(SignIn(*service_, a).status, 200);
  ASSERT_EQ(SignIn(*service_, a).status, 200);
  // Two sign-ins moved the counter to 2, and touch wrote it back although no time had passed,
  // because a changed counter skips the daily limit.
  EXPECT_EQ(StoredCredential(a)["authenticator"]["sign_count"], 2);

  // A clone replaying an older count.
  Answer cloned = SignIn(*service_, a, {.sign_count = 1});
  EXPECT_EQ(cloned.status, 401);
  EXPECT_EQ(StoredCredential(a)["authenticator"]["sign_count"], 2);

  // The row remains and still verifies, so this reaches the account check, which answers with a
  // message of its own.
  ada_deleted_ = true;
  Answer gone = SignIn(*service_, a);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body["error"], "this passkey's account no longer exists");
}

TEST_P(PasskeyService, ACounterlessPasskeyIsWrittenBackOnceADay) {
  SoftAuthenticator a(-7);
  // With the counter standing still, only the time since the last use decides whether touch
  // writes.
  a.counting = false;
  ASSERT_EQ(Register(*service_, a).status, 200);
  auto last_used = [&] {
    auto row =
        repo_->GetByCredentialID(Context::Background(), crypto::Base64URLEncode(a.credential_id));
    return (*row)->LastUsedAt;
  };
  const auto registered = last_used();
  clock_.Advance(std::chrono::hours(1));
  ASSERT_EQ(SignIn(*service_, a).status, 200);
  ASSERT_EQ(SignIn(*service_, a).status, 200);
  // One hour is below the 24-hour interval, so neither sign-in changed the row.
  EXPECT_EQ(last_used(), registered);
  // Now 25 hours after registration, which is past the interval, so the next sign-in is written.
  clock_.Advance(std::chrono::hours(24));
  ASSERT_EQ(SignIn(*service_, a).status, 200);
  EXPECT_EQ(last_used(), clock_.Now());
}

TEST_P(PasskeyService, RefusesBadRegistrationsWithTheirReason) {
  SoftAuthenticator a(-7);
  ASSERT_EQ(Register(*service_, a).status, 200);
  // The same credential again, from another account.
  Answer taken = Register(*service_, a, "eve@example.com");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body["error"],
            "the passkey was not accepted: this passkey is already registered");

  Answer begun = Call(&Service::HandleRegisterBegin, "/register/begin");
  // Well-formed JSON without a usable registration inside. Only the start of the message is
  // compared, which leaves the detail to the WebAuthn library.
  Answer garbage = Call(&Service::HandleRegisterFinish,
                        "/register/finish?session=" + begun.body["session"].get<std::string>(),
                        R"({"type":"public-key","id":"AA","rawId":"AA","response":{)"
                        R"("clientDataJSON":"e30","attestationObject":"oQ"}})");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_THAT(garbage.body["error"].get<std::string>(),
              ::testing::StartsWith("the passkey was not accepted: "));

  // 129 characters is one over the limit.
  Answer long_name = Call(&Service::HandleRegisterBegin, "/register/begin",
                          json{{"name", std::string(129, 'n')}}.dump());
  EXPECT_EQ(long_name.status, 400);
  // The temporary authenticator lives until the end of the full statement, so the reference passed
  // to Register stays valid.
  Answer no_name = Register(*service_, *std::make_unique<SoftAuthenticator>(-8));
  // Matched by shape, because the date depends on the local time zone of the machine.
  EXPECT_THAT(no_name.body["passkey"]["name"].get<std::string>(),
              ::testing::MatchesRegex("Passkey [0-9]{4}-[0-9]{2}-[0-9]{2}"));
}

TEST_P(PasskeyService, WithTheConsensusLayerOnWritesGoThroughTheLog) {
  // Node B: its own database, written only by what node A submits.
  keldra::testing::TempDir dir;
  auto other_db = db::Database::OpenSQLite(dir.Join("node-b.db"));
  ASSERT_TRUE(other_db);
  // Node B needs no user table, as its accounts come from the mock shared by both services.
  ASSERT_TRUE(db::AutoMigrate(**other_db, users::PasskeysTable()));
  auto repo_b = users::NewPasskeyRepository(**other_db, clock_);
  WireReplicator wire({repo_.get(), repo_b.get()});
  auto node_a = NewService(repo_.get(), &wire);
  // Without a replicator of its own, node B writes to its own database only, for instance when a
  // sign-in is recorded.
  auto node_b = NewService(repo_b.get(), nullptr);

  // The begin call must stop here, before a ceremony exists, and pass on the replicator's message.
  wire.lagging = true;
  Answer gated = Call(*node_a, &Service::HandleRegisterBegin, "/register/begin");
  EXPECT_EQ(gated.status, 409);
  EXPECT_EQ(gated.body["error"], "node-b runs an older release");
  wire.lagging = false;

  SoftAuthenticator a(-8);
  ASSERT_EQ(Register(*node_a, a).status, 200);
  // One submit for the whole registration: only the finish call writes.
  EXPECT_EQ(wire.upserts, 1);
  // Begin and finish both run on node B because ceremonies are not shared. Success shows that the
  // row arrived there complete enough to verify a signature.
  Answer in = SignIn(*node_b, a);
  EXPECT_EQ(in.status, 200) << in.body.dump();

  const std::string target = "/passkeys/" + crypto::Base64URLEncode(a.credential_id);
  wire.fail = true;
  // A fresh authenticator gets past the check for an existing id, so the 500 comes from the failed
  // submit.
  EXPECT_EQ(Register(*node_a, *std::make_unique<SoftAuthenticator>(-7)).status, 500);
  // A failed submit must not delete locally either; the row is still there for the retry below,
  // which answers 200.
  EXPECT_EQ(Call(*node_a, &Service::HandleDelete, target).status, 500);
  wire.fail = false;
  EXPECT_EQ(Call(*node_a, &Service::HandleDelete, target).status, 200);
  // Nothing was deleted through node B itself, so the refusal shows that the deletion reached its
  // table.
  EXPECT_EQ(SignIn(*node_b, a).status, 401);
}

KELDRA_DB_TEST_SUITE(PasskeyService);

}  // namespace
}  // namespace keldra::auth::passkey
