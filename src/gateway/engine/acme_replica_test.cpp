/*
 * Runs the replica's send, keep and restore steps over temporary directories, with one object
 * standing for each node. The sealed pair is handed straight from one node's Outgoing to another's
 * Store, and time is passed in as an argument, so no network or sleeping is involved. The checks
 * read the files, their modes and the captured log lines.
 */
#include "gateway/engine/acme_replica.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/crypto/sha256.h"
#include "platform/secretbox/secretbox.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"

namespace keldra::gateway::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keldra::testing::ReadFile;
using keldra::testing::TempDir;

constexpr std::string_view kStore = R"({"le":{"Account":{"Email":"ops@example.com"}}})";
// A fixed start that the tests add minutes or seconds to, which makes the resend limit exact.
const std::chrono::system_clock::time_point kT0{std::chrono::hours(500000)};

// Two nodes of one cluster (and a stranger) over their own data directories.
class ACMEReplicaTest : public ::testing::Test {
 protected:
  // The mutex member makes the class neither copyable nor movable, so it is returned directly as a
  // temporary. The lambda holds its own copy of the secret, because the parameter is gone once
  // this returns.
  ACMEReplica Node(const TempDir& dir, std::string secret = "cluster-secret") {
    return ACMEReplica(keldra::testing::LoggerInto(lines_), dir.Path(),
                       [secret] { return secret; });
  }
  void WriteStore(const TempDir& dir, std::string_view text) {
    dir.WriteFile("traefik/acme/acme.json", text);
  }

  // Shared by every replica that Node makes in a test, so the line counts cover all of them
  // together.
  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  TempDir gateway_dir_, other_dir_;
};

TEST_F(ACMEReplicaTest, TheGatewaySendsOnChangeAndEveryHalfHour) {
  ACMEReplica gw = Node(gateway_dir_);
  EXPECT_EQ(gw.Outgoing(true, kT0), (std::pair<std::string, std::string>{}))
      << "no store, nothing to send";
  WriteStore(gateway_dir_, "");
  EXPECT_TRUE(gw.Outgoing(true, kT0).first.empty()) << "an empty store is not sent";

  WriteStore(gateway_dir_, kStore);
  // This call returns before it records a hash, so the send right after it is still the first.
  EXPECT_TRUE(gw.Outgoing(false, kT0).first.empty()) << "only the gateway node sends";
  auto [sealed, digest] = gw.Outgoing(true, kT0);
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(digest, crypto::Sha256Hex(kStore));
  // A failed open becomes empty text here and fails the comparison instead of throwing.
  EXPECT_EQ(
      platform::secretbox::Open(platform::secretbox::kPurposeACMEStore, "cluster-secret", sealed)
          .value_or(""),
      kStore);

  // The send at 30 minutes restarts the clock. The one at 31 minutes is therefore only a minute
  // later and gets through because of the changed digest, not the elapsed time.
  EXPECT_TRUE(gw.Outgoing(true, kT0 + 29min).first.empty());
  auto again = gw.Outgoing(true, kT0 + 30min);
  EXPECT_FALSE(again.first.empty());
  EXPECT_EQ(again.second, digest);

  // One added space is enough to give the file another digest.
  WriteStore(gateway_dir_, std::string(kStore) + " ");
  EXPECT_FALSE(gw.Outgoing(true, kT0 + 31min).first.empty()) << "a change goes out at once";
}

TEST_F(ACMEReplicaTest, WithoutASecretNothingIsSentAndEveryBatchTriesAgain) {
  std::string secret;
  // The lambda captures by reference, so the assignment below changes what the next call is given
  // without building a new replica.
  ACMEReplica gw(log::Logger(), gateway_dir_.Path(), [&secret] { return secret; });
  WriteStore(gateway_dir_, kStore);
  EXPECT_TRUE(gw.Outgoing(true, kT0).first.empty());
  secret = "cluster-secret";
  // One second is far inside the half hour, so this send succeeds only if the attempt before it
  // left no hash behind.
  EXPECT_FALSE(gw.Outgoing(true, kT0 + 1s).first.empty());
}

TEST_F(ACMEReplicaTest, AnotherNodeKeepsTheSealedCopyOwnerOnly) {
  ACMEReplica gw = Node(gateway_dir_);
  ACMEReplica other = Node(other_dir_);
  EXPECT_FALSE(other.HasReplica());
  WriteStore(gateway_dir_, kStore);
  auto [sealed, digest] = gw.Outgoing(true, kT0);
  other.Store(sealed, digest);
  ASSERT_TRUE(other.HasReplica());
  EXPECT_EQ(ReadFile(other.ReplicaPath()), sealed) << "kept as received";
  EXPECT_EQ(ReadFile(other.ReplicaPath() + ".hash"), digest);
  EXPECT_EQ(keldra::testing::FileMode(other.ReplicaPath()), 0600u);
  EXPECT_EQ(keldra::testing::FileMode(other.ReplicaPath() + ".hash"), 0600u);
  // The directory did not exist on this node before, so its mode is the one Store gave it.
  EXPECT_EQ(keldra::testing::FileMode(other_dir_.Join("traefik")), 0700u);
  EXPECT_FALSE(fs::exists(other.StorePath())) << "the store is not written out in plain";
}

// Copies that must leave the kept one as it is, and log nothing.
TEST_F(ACMEReplicaTest, CopiesThatDoNotProveThemselvesAreDropped) {
  ACMEReplica gw = Node(gateway_dir_);
  ACMEReplica other = Node(other_dir_);
  WriteStore(gateway_dir_, kStore);
  auto [sealed, digest] = gw.Outgoing(true, kT0);
  other.Store(sealed, digest);

  TempDir stranger_dir;
  ACMEReplica stranger = Node(stranger_dir, "another-cluster-secret");
  WriteStore(stranger_dir, R"({"other":1})");
  // A genuine pair from another cluster: the digest does match its store, so only the failure to
  // open it can reject it.
  auto foreign = stranger.Outgoing(true, kT0);
  const std::string other_digest = crypto::Sha256Hex(R"({"other":1})");
  // Each digest differs as text from the kept one, so no case ends at the early hash match; each
  // has to be stopped by the open or by the digest comparison after it.
  struct Case {
    std::string name, sealed, digest;
  } cases[] = {
      {"sealed under another cluster's secret", foreign.first, foreign.second},
      {"truncated", sealed.substr(0, sealed.size() / 2), other_digest},
      {"not base64", "%%%%", other_digest},
      {"a digest that names another store", sealed, other_digest},
      {"a digest in capitals", sealed,
       [&] {
         std::string d = digest;
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }()},
  };
  for (const Case& c : cases) {
    other.Store(c.sealed, c.digest);
    // Checked after every case, so a copy that slips through is reported under its own name.
    EXPECT_EQ(ReadFile(other.ReplicaPath()), sealed) << c.name;
    EXPECT_EQ(ReadFile(other.ReplicaPath() + ".hash"), digest) << c.name;
  }
  EXPECT_EQ(lines_->Total(), 0);

  // A copy whose digest matches the kept one is not even opened.
  other.Store("not a sealed text", digest);
  EXPECT_EQ(ReadFile(other.ReplicaPath()), sealed);
}

TEST_F(ACMEReplicaTest, ANewGatewayRestoresOnlyAMissingOrEmptyStore) {
  ACMEReplica gw = Node(gateway_dir_);
  ACMEReplica other = Node(other_dir_);
  EXPECT_FALSE(other.RestoreIfMissing()) << "no copy";
  EXPECT_EQ(lines_->Total(), 0);

  WriteStore(gateway_dir_, kStore);
  auto [sealed, digest] = gw.Outgoing(true, kT0);
  other.Store(sealed, digest);

  // Two bytes are already content: the size is above zero, so the restore is refused before the
  // replica is read.
  WriteStore(other_dir_, "{}");
  EXPECT_FALSE(other.RestoreIfMissing()) << "a store with content is never replaced";
  EXPECT_EQ(ReadFile(other.StorePath()), "{}");

  WriteStore(other_dir_, "");
  EXPECT_TRUE(other.RestoreIfMissing());
  EXPECT_EQ(ReadFile(other.StorePath()), kStore);
  EXPECT_EQ(keldra::testing::FileMode(other.StorePath()), 0600u);
  EXPECT_TRUE(lines_->Has("restored the certificate store"));

  // The replica lies one level up, in traefik, so it survives this removal, and the restore has to
  // create the acme directory again.
  fs::remove_all(other_dir_.Join("traefik/acme"));
  EXPECT_TRUE(other.RestoreIfMissing());
  EXPECT_EQ(keldra::testing::FileMode(other_dir_.Join("traefik/acme")), 0700u);
  EXPECT_EQ(ReadFile(other.StorePath()), kStore);
}

TEST_F(ACMEReplicaTest, ACopyUnderAnOldSecretIsNotRestored) {
  ACMEReplica gw = Node(gateway_dir_);
  WriteStore(gateway_dir_, kStore);
  auto [sealed, digest] = gw.Outgoing(true, kT0);
  // A temporary object is enough, since the copy lives in the directory; the next object over the
  // same directory finds it as a restarted process would.
  Node(other_dir_).Store(sealed, digest);
  ACMEReplica rotated = Node(other_dir_, "rotated-secret");
  EXPECT_FALSE(rotated.RestoreIfMissing());
  EXPECT_FALSE(fs::exists(rotated.StorePath()));
  EXPECT_EQ(lines_->Count(log::Level::kWarn, "does not open with this cluster's secret"), 1);
}

}  // namespace
}  // namespace keldra::gateway::engine
