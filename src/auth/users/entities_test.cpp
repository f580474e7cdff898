/*
 * Checks the derived parts of the account records: the credential version against a separate
 * computation, the default role, e-mail normalisation, the user handle, and the exact JSON of both
 * views.
 */
#include "auth/users/entities.h"

#include <gtest/gtest.h>

#include "lib/crypto/sha256.h"

namespace keldra::auth::users {
namespace {

TEST(UserTest, CredentialVersionFollowsHashAndRole) {
  User u{.PasswordHash = "$2b$10$abc", .Role = "USER"};
  // FNV-1a of "$2b$10$abc|USER", low 31 bits.
  std::uint32_t h = 2166136261u;
  // The std::string drops the literal's closing zero byte, which a loop over the bare array would
  // hash too.
  for (char c : std::string("$2b$10$abc|USER")) {
    h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  EXPECT_EQ(u.CredentialVersion(), static_cast<std::int32_t>(h & 0x7fffffff));
  EXPECT_GE(u.CredentialVersion(), 0);
  User admin = u;
  admin.Role = "ADMIN";
  EXPECT_NE(admin.CredentialVersion(), u.CredentialVersion());
  User rehashed = u;
  rehashed.PasswordHash = "$2b$10$abd";
  EXPECT_NE(rehashed.CredentialVersion(), u.CredentialVersion());
  // The separator keeps "ab|c" and "a|bc" apart.
  EXPECT_NE((User{.PasswordHash = "ab", .Role = "c"}).CredentialVersion(),
            (User{.PasswordHash = "a", .Role = "bc"}).CredentialVersion());
  // Known value: the empty hash and role hash the lone separator.
  EXPECT_EQ((User{}).CredentialVersion(),
            static_cast<std::int32_t>(((2166136261u ^ '|') * 16777619u) & 0x7fffffff));
}

TEST(UserTest, RolesAndNormalisation) {
  User u;
  u.BeforeCreate();
  EXPECT_EQ(u.Role, "USER");
  // A role that is already set must survive BeforeCreate.
  u.Role = "ADMIN";
  u.BeforeCreate();
  EXPECT_TRUE(u.IsAdmin());
  // The role comparison is case-sensitive.
  EXPECT_FALSE((User{.Role = "admin"}).IsAdmin());
  EXPECT_EQ(NormalizeEmail("  Mixed.Case@Example.COM\t"), "mixed.case@example.com");

  std::string handle = UserHandleFor(" Owner@Example.com ");
  // The handle is the raw digest, 32 bytes, not its 64 hex characters.
  ASSERT_EQ(handle.size(), 32u);
  EXPECT_EQ(handle, UserHandleFor("owner@example.com"));
  auto digest = crypto::Sha256("owner@example.com");
  EXPECT_EQ(handle, std::string(digest.begin(), digest.end()));
}

TEST(UserTest, JSONViewsLeaveSecretsOut) {
  User u{.ID = 3, .Email = "a@b.c", .PasswordHash = "secret-hash", .Role = "USER"};
  // Comparing the whole text means that any added field or changed order fails here, not just a
  // leaked hash.
  EXPECT_EQ(UserResponse(u).dump(), R"({"id":3,"email":"a@b.c","role":"USER"})");
  Passkey p{.ID = 1,
            .CredentialID = "cid",
            .UserEmail = "a@b.c",
            .UserHandle = "h",
            .Credential = "{}",
            .Name = "key",
            .RPID = "b.c",
            .CreatedAt = TimePoint{} + std::chrono::seconds(1765720000),
            .LastUsedAt = TimePoint{} + std::chrono::seconds(1765720001)};
  // The owner, handle and credential record are set above but must not appear.
  EXPECT_EQ(PasskeyJSON(p).dump(),
            R"({"id":1,"credential_id":"cid","name":"key","rp_id":"b.c",)"
            R"("created_at":"2025-12-14T13:46:40Z","last_used_at":"2025-12-14T13:46:41Z"})");
}

}  // namespace
}  // namespace keldra::auth::users
