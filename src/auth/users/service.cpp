/*
 * Implements the account service on top of the user repository: registration, login, password and
 * role changes, and deletion. Requests are checked first, then written in one of two ways. Without
 * an enabled replicator the repository is changed directly; with one, the change is submitted to
 * the cluster and the applier makes it on this node too. Password changes and deletions end by
 * revoking the account's refresh tokens. The password rules at the end are applied both when an
 * account is made and when a password is replaced.
 */
#include "auth/users/service.h"

#include <functional>

#include "auth/users/service_tuning.h"
#include "lib/base/strings.h"
#include "lib/crypto/bcrypt.h"
#include "lib/db/database.h"

namespace keldra::auth::users {

namespace {

using std::chrono::steady_clock;

// A sentinel's own text followed by more, still matching the sentinel by identity.
Error Tagged(const Sentinel& sentinel, std::string_view detail) {
  std::string message = std::string(sentinel.Message()) + ": " + std::string(detail);
  return WrapAs(sentinel, message, Error(sentinel));
}

// Puts the sentinel's text before that of the cause and wraps the cause itself, so the reader of
// the message sees both.
Error TaggedCause(const Sentinel& sentinel, Error cause) {
  std::string message = std::string(sentinel.Message()) + ": " + cause.Message();
  return WrapAs(sentinel, std::move(message), std::move(cause));
}

// Recognises a passing lack of a leader by its message text, so SubmitWithRetry depends on the
// wording of these two errors. Any other error ends the retries at once.
bool IsRetryable(const Error& err) {
  return strings::Contains(err.Message(), "not the leader") ||
         strings::Contains(err.Message(), "raft: disabled");
}

// Falls back to the message text for errors that do not carry the constraint sentinel. The
// comparison is case-sensitive.
bool IsDuplicate(const Error& err) {
  return err.Is(db::kErrConstraint) || strings::Contains(err.Message(), "UNIQUE") ||
         strings::Contains(err.Message(), "duplicate");
}

// Holds references and pointers to its collaborators without owning them, so they must outlive the
// service. The token service and the replicator may be null: without the first no tokens are
// revoked, without the second writes go straight to the repository.
class AccountService final : public UserService {
 public:
  AccountService(UserRepository& users, TokenService* tokens, invitations::Service& invitations,
                 RaftReplicator* raft, UserServiceTuning tuning)
      : users_(users), tokens_(tokens), invitations_(invitations), tuning_(tuning), raft_(raft) {
    // Logging in with an unknown address checks the password against this hash, so that it
    // takes as long as a wrong password for a real account and tells nothing about which
    // addresses have accounts. Made without hashing: a real hash here cost the start-up a full
    // bcrypt run before the port opened.
    auto dummy = crypto::BcryptUnmatchable(tuning_.bcrypt_cost);
    if (dummy) dummy_hash_ = std::move(*dummy);
  }

  // The current password is verified before the new one is looked at, so a wrong current password
  // is reported even when the new one is too weak. A missing account is answered as invalid
  // credentials.
  Status ChangePassword(const Context& ctx, AccountID user_id, std::string_view current,
                        std::string_view new_password) override {
    auto user = users_.FindByID(ctx, user_id);
    if (!user) return Fail(user.error());
    if (!*user) return Fail(kErrInvalidCredentials);
    if (!crypto::BcryptVerify((*user)->PasswordHash, current)) {
      return Fail(kErrWrongCurrentPassword);
    }
    return SetPassword(ctx, **user, new_password);
  }

  Result<std::int64_t> Count(const Context& ctx) override { return users_.Count(ctx); }

  Status Delete(const Context& ctx, AccountID /*actor_id*/, AccountID target_id) override {
    auto target = users_.FindByID(ctx, target_id);
    if (!target) return Fail(target.error());
    if (*target && (*target)->IsAdmin()) {
      auto admins = users_.CountByRole(ctx, kRoleAdmin);
      if (!admins) return Fail(admins.error());
      // The count includes the target itself: with two administrators one may go, with one the
      // deletion is refused.
      if (*admins < 2) return Fail(kErrCannotDeleteLastAdmin);
    }
    RaftReplicator* raft = Replicator();
    if (raft != nullptr) {
      // Runs before anything is submitted or deleted, so a refusal here leaves the account as it
      // was.
      if (auto st = raft->RequireRelease(ctx); !st) return st;
    }
    // The cluster entry names the account by its e-mail, so an id with no live account has nothing
    // to submit and takes the local branch.
    if (*target && raft != nullptr) {
      // Removed here by the applier once committed: a deletion the cluster refused must not
      // leave the account gone on this node alone.
      auto st = SubmitWithRetry(ctx, [&] { return raft->SubmitUserDelete(ctx, (*target)->Email); });
      if (!st) {
        return Fail(Wrap("failed to replicate the deletion (nothing was deleted)", st.error()));
      }
    } else if (auto st = users_.Delete(ctx, target_id); !st) {
      return st;
    }
    // Comes after the deletion has succeeded, so a refused deletion does not end the user's
    // sessions.
    RevokeTokens(ctx, target_id);
    return Ok();
  }

  // Normalises first because the repository compares addresses exactly.
  Result<std::optional<User>> GetByEmail(const Context& ctx, std::string_view email) override {
    return users_.FindByEmail(ctx, NormalizeEmail(email));
  }

  Result<std::optional<User>> GetByID(const Context& ctx, AccountID id) override {
    return users_.FindByID(ctx, id);
  }

  Result<std::string> HashPassword(std::string_view password) const override {
    return crypto::BcryptHash(password, tuning_.bcrypt_cost);
  }

  Result<std::vector<User>> List(const Context& ctx, int offset, int limit) override {
    return users_.List(ctx, offset, limit);
  }

  Result<User> Login(const Context& ctx, std::string_view email,
                     std::string_view password) override {
    auto user = users_.FindByEmail(ctx, NormalizeEmail(email));
    if (!user) {
      // A failed lookup gets a sentinel of its own, so callers can tell unavailable storage from
      // wrong credentials.
      return Fail(
          WrapAs(kErrAccountsUnavailable, "failed to find user: " + user.error().Message(),
                 user.error()));
    }
    // The result of this comparison is dropped, as it is run for the time it takes. An unknown
    // address and a wrong password both answer kErrInvalidCredentials.
    if (!*user) {
      (void)crypto::BcryptVerify(dummy_hash_, password);
      return Fail(kErrInvalidCredentials);
    }
    if (!crypto::BcryptVerify((*user)->PasswordHash, password)) {
      return Fail(kErrInvalidCredentials);
    }
    return std::move(**user);
  }

  // Without a token, or with an empty one, this is an attempt to make the first account, which
  // Make refuses once an account exists.
  Result<User> Register(const Context& ctx, std::string_view email, std::string_view password,
                        std::optional<std::string_view> invite_token) override {
    return Make(ctx, email, password, invite_token, {});
  }

  Result<User> RegisterFirst(const Context& ctx, std::string_view email, std::string_view password,
                             const std::function<Status()>& before_commit) override {
    return Make(ctx, email, password, std::nullopt, before_commit);
  }

  // Asks for no current password, so deciding who may call it is left to the caller.
  Status ResetPassword(const Context& ctx, AccountID user_id,
                       std::string_view new_password) override {
    auto user = users_.FindByID(ctx, user_id);
    if (!user) return Fail(user.error());
    if (!*user) return Fail(kErrInvalidCredentials);
    return SetPassword(ctx, **user, new_password);
  }

  Status UpdateRole(const Context& ctx, AccountID actor_id, AccountID target_id,
                    std::string_view role) override {
    if (role != kRoleAdmin && role != kRoleUser) return Failf("invalid role");
    // Promotion skips these checks, since it cannot lower the number of administrators.
    if (role == kRoleUser) {
      if (actor_id == target_id) return Fail(kErrCannotDemoteSelf);
      auto target = users_.FindByID(ctx, target_id);
      if (!target) return Fail(target.error());
      if (*target && (*target)->IsAdmin()) {
        auto admins = users_.CountByRole(ctx, kRoleAdmin);
        if (!admins) return Fail(admins.error());
        // With one administrator left the demotion is refused; with two it goes ahead and leaves
        // one.
        if (*admins <= 1) return Fail(kErrCannotDemoteLastAdmin);
      }
    }
    if (RaftReplicator* raft = Replicator()) {
      auto target = users_.FindByID(ctx, target_id);
      if (!target) return Fail(target.error());
      // An id with no live account falls through to the repository update, where no matching row
      // is no error.
      if (*target) {
        // The applier changes the role here as on every node, only once the cluster took it.
        auto st = SubmitWithRetry(
            ctx, [&] { return raft->SubmitUserUpsert(ctx, (*target)->Email, "", role); });
        if (!st) {
          return Fail(
              Wrap("failed to replicate the role change (nothing was changed)", st.error()));
        }
        return Ok();
      }
    }
    return users_.UpdateRole(ctx, target_id, role);
  }

  Status VerifyPassword(std::string_view hash, std::string_view password) const override {
    return crypto::BcryptVerify(hash, password);
  }

 private:
  // An invited account, or the installation's first (an administrator) when no invitation is
  // given; `before_commit` runs inside the first account's transaction.
  Result<User> Make(const Context& ctx, std::string_view email, std::string_view password,
                    std::optional<std::string_view> invite_token,
                    const std::function<Status()>& before_commit) {
    // Normalised once here, so the invitation check, the stored row and later lookups use the same
    // spelling.
    std::string address = NormalizeEmail(email);
    std::optional<invitations::UserInvitation> invitation;
    std::string role;
    if (invite_token && !invite_token->empty()) {
      auto inv = invitations_.ValidateToken(ctx, *invite_token);
      if (!inv) return Fail(TaggedCause(kErrInvalidInvitation, inv.error()));
      if (NormalizeEmail(inv->Email) != address) {
        return Fail(Tagged(kErrInvitationEmailMismatch, "invitation is for " + inv->Email));
      }
      invitation = std::move(*inv);
      role = kRoleUser;
    } else {
      // An early check that spares the cost of hashing when accounts exist. Accounts made after it
      // are caught by CreateFirst, which checks again inside its transaction.
      auto count = users_.Count(ctx);
      if (!count) return Fail(Wrap("failed to check user count", count.error()));
      if (*count > 0) return Fail(Tagged(kErrRegistrationDisabled, "users already exist"));
      role = kRoleAdmin;
    }
    // The same policy as a change of password: the first account is the administrator's.
    if (auto st = CheckNewPassword(password); !st) return Fail(st.error());
    // Hashing is slow by design, so it follows the cheaper checks on invitation, count and policy.
    auto hash = HashPassword(password);
    if (!hash) return Fail(Wrap("failed to hash password", hash.error()));

    User user{.Email = address, .PasswordHash = *hash, .Role = role};
    if (RaftReplicator* raft = Replicator()) {
      return MakeReplicated(ctx, *raft, std::move(user), invitation, before_commit);
    }
    Status created = Ok();
    if (invitation) {
      created = users_.Create(ctx, user);
    } else if (auto first = users_.CreateFirst(ctx, user, before_commit); !first) {
      created = Fail(first.error());
    } else if (!*first) {
      // Another first registration got there while this one was checked and hashed.
      return Fail(Tagged(kErrRegistrationDisabled, "users already exist"));
    }
    if (!created) {
      if (IsDuplicate(created.error())) {
        return Fail(TaggedCause(kErrEmailAlreadyExists, created.error()));
      }
      return Fail(Wrap("failed to create user", created.error()));
    }
    // Consumed after the insert because the invitation is tied to the new account's id, which
    // Create has just written into user.
    if (invitation) {
      if (auto st = invitations_.Consume(ctx, invitation->ID, user.ID); !st) {
        return Fail(Wrap("failed to consume invitation", st.error()));
      }
    }
    return user;
  }

  // With the consensus layer on an account exists once the cluster committed it: the applier
  // creates it here as on every node, and a registration the cluster refused leaves no account
  // behind that the next snapshot would silently take away.
  Result<User> MakeReplicated(const Context& ctx, RaftReplicator& raft, User user,
                              const std::optional<invitations::UserInvitation>& invitation,
                              const std::function<Status()>& before_commit) {
    // UpdateRole changes existing accounts through the same SubmitUserUpsert call, so a taken
    // address has to be turned away before anything is submitted.
    auto existing = users_.FindByEmail(ctx, user.Email);
    if (!existing) return Fail(Wrap("failed to find user", existing.error()));
    if (*existing) {
      if (!invitation) return Fail(Tagged(kErrRegistrationDisabled, "users already exist"));
      return Fail(Tagged(kErrEmailAlreadyExists, user.Email));
    }
    auto st = SubmitWithRetry(
        ctx, [&] { return raft.SubmitUserUpsert(ctx, user.Email, user.PasswordHash, user.Role); });
    if (!st) {
      return Fail(Wrap("failed to replicate the new account (nothing was created)", st.error()));
    }
    // Reads the row back because the applier made it: the local user record never received an id,
    // and the caller and the invitation need the stored one.
    auto made = users_.FindByEmail(ctx, user.Email);
    if (!made) return Fail(Wrap("failed to find user", made.error()));
    // An accepted submission does not by itself show that this node has applied the entry, so a
    // missing row is reported as an error of its own.
    if (!*made) return Failf("the new account was replicated but is not applied on this node yet");
    // Here the hook runs after the cluster has taken the account, not inside a transaction. A
    // failure is therefore undone by submitting a deletion, and the caller receives the hook's
    // error whatever becomes of that deletion.
    if (!invitation && before_commit) {
      if (auto done = before_commit(); !done) {
        // Undone everywhere, so that the first registration can be tried again.
        (void)SubmitWithRetry(ctx, [&] { return raft.SubmitUserDelete(ctx, user.Email); });
        return Fail(done.error());
      }
    }
    if (invitation) {
      if (auto used = invitations_.Consume(ctx, invitation->ID, (*made)->ID); !used) {
        return Fail(Wrap("failed to consume invitation", used.error()));
      }
    }
    return std::move(**made);
  }

  // The replicator while the consensus layer is on, else null.
  RaftReplicator* Replicator() const {
    // Enabled is asked anew on each call. An operation calls this once and keeps the pointer, so
    // it follows one write path from start to end.
    return raft_ != nullptr && raft_->Enabled() ? raft_ : nullptr;
  }

  // The common end of ChangePassword and ResetPassword: check the policy, hash, store, then revoke
  // the tokens. A failure at an earlier step returns before any token is revoked.
  Status SetPassword(const Context& ctx, const User& user, std::string_view new_password) {
    if (auto st = CheckNewPassword(new_password); !st) return st;
    // Hashed once, before the submission. bcrypt salts each run, so hashing inside the retried
    // call would send a different value on each try.
    auto hash = HashPassword(new_password);
    if (!hash) return Fail(Wrap("failed to hash password", hash.error()));
    if (RaftReplicator* raft = Replicator()) {
      // Written on every node, this one included, when the entry is applied.
      auto st = SubmitWithRetry(
          ctx, [&] { return raft->SubmitUserPasswordChange(ctx, user.Email, *hash); });
      if (!st) {
        return Fail(
            Wrap("failed to replicate the password change (nothing was changed)", st.error()));
      }
    } else if (auto st = users_.UpdatePassword(ctx, user.ID, *hash); !st) {
      return Fail(Wrap("failed to update password", st.error()));
    }
    RevokeTokens(ctx, user.ID);
    return Ok();
  }

  // Retries while the cluster has no reachable leader, up to the budget.
  Status SubmitWithRetry(const Context& ctx, const std::function<Status()>& submit) const {
    // A steady clock keeps the budget independent of changes to the system time. The deadline is
    // looked at between tries, so one slow submission can run past it. With a budget of 10 s, an
    // interval of 1 s and immediate refusals there are about ten tries.
    auto deadline = steady_clock::now() + tuning_.retry_budget;
    Status last = Ok();
    while (steady_clock::now() < deadline) {
      last = submit();
      if (last || !IsRetryable(last.error())) return last;
      // A true answer ends the retries early, and the caller gets the last refusal rather than a
      // separate cancellation error.
      if (ctx.WaitFor(tuning_.retry_interval)) return last;
    }
    return last;
  }

  // A failed revocation is ignored: the password change or deletion has already been made and is
  // still reported as done.
  void RevokeTokens(const Context& ctx, AccountID user_id) {
    if (tokens_ != nullptr) (void)tokens_->RevokeAllUserTokens(ctx, user_id);
  }

  UserRepository& users_;
  TokenService* tokens_;
  invitations::Service& invitations_;
  const UserServiceTuning tuning_;
  RaftReplicator* const raft_;
  // Set once in the constructor and read by Login when the address is unknown.
  std::string dummy_hash_;
};

}  // namespace

// Tells a refused password from other failures. The result points to one of the two shared
// sentinels, or is null when the error has nothing to do with the password rules; the caller does
// not own it.
const Sentinel* PasswordRefusal(const Error& err) {
  if (err.Is(kErrWeakPassword)) return &kErrWeakPassword;
  if (err.Is(kErrPasswordNotStorable)) return &kErrPasswordNotStorable;
  return nullptr;
}

// The policy is checked first, so a password that is both too weak and not storable is reported as
// weak.
Status CheckNewPassword(std::string_view password) {
  if (!PasswordMeetsPolicy(password)) return Fail(kErrWeakPassword);
  // bcrypt reads at most 72 bytes, and the limit is in bytes, not characters: 25 characters of
  // three bytes each make 75 bytes and are refused. A zero byte is refused because C-string
  // implementations of bcrypt stop there.
  if (password.size() > 72 || password.find('\0') != std::string_view::npos) {
    return Fail(kErrPasswordNotStorable);
  }
  return Ok();
}

// Asks for at least 8 characters, one ASCII letter and one ASCII digit. Length is counted in UTF-8
// code points, so "pässw0rd" has 9 bytes but 8 characters and passes.
bool PasswordMeetsPolicy(std::string_view password) {
  std::size_t characters = 0;
  bool letter = false, digit = false;
  for (char c : password) {
    auto b = static_cast<unsigned char>(c);
    // The mask keeps the top two bits, which are 10 in a continuation byte. For "ä", bytes C3 A4,
    // the first gives C0 and is counted, the second gives 80 and is not.
    if ((b & 0xc0) != 0x80) ++characters;  // continuation bytes belong to the character before
    // Letters outside ASCII add to the length but do not count as a letter, so a password of
    // Cyrillic letters and digits alone is refused.
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return characters >= 8 && letter && digit;
}

// The caller owns the returned service and must keep users, invitations and any token service or
// replicator alive for as long as it is used.
std::unique_ptr<UserService> NewUserService(UserRepository& users, TokenService* token_service,
                                            invitations::Service& invitations, RaftReplicator* raft,
                                            UserServiceTuning tuning) {
  return std::make_unique<AccountService>(users, token_service, invitations, raft, tuning);
}

// Uses the default tuning for hash cost, retry budget and retry interval.
std::unique_ptr<UserService> NewUserService(UserRepository& users, TokenService* token_service,
                                            invitations::Service& invitations,
                                            RaftReplicator* raft) {
  return NewUserService(users, token_service, invitations, raft, UserServiceTuning{});
}

}  // namespace keldra::auth::users
