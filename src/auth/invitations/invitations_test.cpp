/*
 * Tests invitations below the HTTP layer: the service and repository on a database, the mapping
 * between the record and its table, and the link builder alone. The main fixture joins a fake
 * clock, a log sink that remembers its lines and the real service, so a test can move time, read
 * what was logged and look at the raw rows. Some checks go around the service with plain SQL,
 * because it exposes neither stored hashes nor used rows.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "auth/invitations/link.h"
#include "auth/invitations/service.h"
#include "auth/invitations/tables.h"
#include "lib/crypto/sha256.h"
#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/record_round_trip.h"

namespace keldra::auth::invitations {
namespace {

using namespace std::chrono_literals;

// Keeps every line the logger writes.
class Lines final : public log::Sink {
 public:
  void Write(log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    all_ += std::string(line) + "\n";
  }
  // Returns a copy made under the lock, so the caller can search it while further lines are
  // written.
  std::string All() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  // Mutable so that the const All() can lock it.
  mutable std::mutex mu_;
  std::string all_;
};

class InvitationsTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the set-up
    // below would go on and use the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), InvitationsTable()));
    log::Logger logger(log::Options{.to_stderr = false});
    logger.AddSink(lines_);
    // The repository keeps a reference to clock_, so advancing the clock in a test changes the
    // times it writes from then on. clock_ is declared before repo_ and therefore outlives it.
    repo_ = NewRepository(Db(), clock_);
    svc_ = NewService(*repo_, logger);
  }

  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Service> svc_;
};

// Invites the same person twice, to show that each invitation has its own token and that using one
// leaves the other alone.
TEST_P(InvitationsTest, TokensAreStoredHashedAndUsableOnce) {
  auto a = svc_->CreateInvitation(ctx_, 1, "https://mon.example.com", "  New.User@Example.COM ");
  auto b = svc_->CreateInvitation(ctx_, 1, "https://mon.example.com", "new.user@example.com");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  // 32 random bytes, written as two hex digits each, make 64 characters.
  EXPECT_EQ(a->Token.size(), 64u);
  EXPECT_EQ(a->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->Token, b->Token);
  EXPECT_EQ(a->Link, "https://mon.example.com/auth?invite=" + a->Token);

  // The table holds only hashes: a copy of it hands out nothing usable.
  auto stored = Db().With([](db::Session& s) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    // Ordering by id gives the rows in the order of creation, so they line up with a and then b.
    soci::rowset<std::string> rows =
        (s.Sql().prepare << "SELECT token FROM user_invitations ORDER BY id");
    for (const auto& t : rows) out.push_back(t);
    return out;
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored,
            (std::vector<std::string>{crypto::Sha256Hex(a->Token), crypto::Sha256Hex(b->Token)}));
  // The look-up hashes whatever it is given, so a stored hash is hashed a second time and matches
  // no row.
  auto by_hash = svc_->ValidateToken(ctx_, crypto::Sha256Hex(a->Token));
  EXPECT_FALSE(by_hash) << "the stored hash is not a token";

  auto inv = svc_->ValidateToken(ctx_, a->Token);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->Email, "new.user@example.com");
  EXPECT_EQ(inv->CreatedBy, 1u);
  // The service leaves CreatedAt unset, so this time was filled in by the repository from the fake
  // clock.
  EXPECT_EQ(inv->CreatedAt, clock_.Now());
  EXPECT_FALSE(inv->UsedAt);

  // The jump also separates used_at from created_at, so the row check below would notice if the
  // wrong time were stored.
  clock_.Advance(24h * 400);  // invitations never expire
  ASSERT_TRUE(svc_->Consume(ctx_, inv->ID, 7));
  auto used = svc_->ValidateToken(ctx_, a->Token);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Message(), "invalid or already used invitation token");
  EXPECT_TRUE(svc_->ValidateToken(ctx_, b->Token)) << "the other invitation stays usable";
  EXPECT_EQ(svc_->ValidateToken(ctx_, "").error().Message(), "invitation token is required");
  EXPECT_EQ(svc_->ValidateToken(ctx_, std::string(64, '0')).error().Message(),
            "invalid or already used invitation token");

  // Reads the columns directly, since FindByToken no longer returns a row once it is used.
  auto row = Db().With([&](db::Session& s) -> Result<std::pair<long long, long long>> {
    long long used_at = 0, used_by = 0;
    s.Sql() << "SELECT used_at, used_by FROM user_invitations WHERE id = :id",
        soci::use(static_cast<long long>(inv->ID)), soci::into(used_at), soci::into(used_by);
    return std::pair{used_at, used_by};
  });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, db::StoredTime(clock_.Now()));
  EXPECT_EQ(row->second, 7);
}

// Pins the logged length from both sides: the first 8 characters followed by "..." must appear,
// and the first 9 must not.
TEST_P(InvitationsTest, OnlyATokenPrefixIsLogged) {
  auto created = svc_->CreateInvitation(ctx_, 3, "http://h", "x@example.com");
  ASSERT_TRUE(created);
  std::string logged = lines_->All();
  EXPECT_NE(logged.find("Invitation created"), std::string::npos) << logged;
  EXPECT_NE(logged.find("created_by=3"), std::string::npos) << logged;
  EXPECT_NE(logged.find(created->Token.substr(0, 8) + "..."), std::string::npos) << logged;
  EXPECT_EQ(logged.find(created->Token.substr(0, 9)), std::string::npos) << logged;
  // Looking for just 16 characters of the hash also catches a shortened hash in the log.
  EXPECT_EQ(logged.find(crypto::Sha256Hex(created->Token).substr(0, 16)), std::string::npos);
}

TEST_P(InvitationsTest, RefusedAddressesAndLegacyRows) {
  // Blanks alone are trimmed to nothing and count as no address.
  auto empty = svc_->CreateInvitation(ctx_, 1, "http://h", "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "email is required");

  // A row from before invitations carried an address, as the migration leaves it.
  std::string token(64, 'c');
  // Goes in through the repository because the service refuses an empty address. Create stores
  // Token as it is given, so the test hashes it first.
  UserInvitation legacy{.Token = crypto::Sha256Hex(token), .Email = "", .CreatedBy = 1};
  ASSERT_TRUE(repo_->Create(ctx_, legacy));
  auto refused = svc_->ValidateToken(ctx_, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid invitation: email not set (legacy invitation)");

  // A database failure reaches the caller unchanged.
  ASSERT_TRUE(Db().Exec("DROP TABLE user_invitations"));
  auto broken = svc_->CreateInvitation(ctx_, 1, "http://h", "y@example.com");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("failed to create invitation: ", 0), 0u);
  EXPECT_FALSE(svc_->ValidateToken(ctx_, token));
}

KELDRA_DB_TEST_SUITE(InvitationsTest);

// Needs no set-up of its own: the round-trip helper is handed the table definition.
class InvitationTableTest : public keldra::testing::DatabaseTest {};

TEST_P(InvitationTableTest, StoredInvitationReadsBackWhatItsColumnsWereBoundTo) {
  keldra::testing::ExpectRoundTrip<UserInvitation>(Db(), InvitationsTable());
}

KELDRA_DB_TEST_SUITE(InvitationTableTest);

// The "lang=de&a=b+c" case shows the rebuilt query: keys come out sorted with "invite" among them,
// and the blank written as "+" stays "+". An "invite" already in the base is replaced, not
// repeated. Bases with a blank, a port that is not a number, no scheme before the colon or a
// broken escape all give the relative link.
TEST(InvitationLinkTest, BuildsTheRegistrationAddress) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://mon.example.com", "https://mon.example.com/auth?invite=T"},
      {"http://10.0.0.5:8080/", "http://10.0.0.5:8080/auth?invite=T"},
      {"https://h/dashboard", "https://h/dashboard?invite=T"},
      {"https://h/?lang=de&a=b+c", "https://h/auth?a=b+c&invite=T&lang=de"},
      {"https://h?invite=old", "https://h/auth?invite=T"},
      {"http://[::1]:9000", "http://[::1]:9000/auth?invite=T"},
      {"", "/auth?invite=T"},
      {"http://bad host", "/auth?invite=T"},
      {"http://h:port", "/auth?invite=T"},
      {"://nothing", "/auth?invite=T"},
      {"http://h/%zz", "/auth?invite=T"},
  };
  for (const Case& c : cases) EXPECT_EQ(InvitationLink(c.base, "T"), c.want) << c.base;
}

}  // namespace
}  // namespace keldra::auth::invitations
