/*
 * Issues invitation tokens and checks them when they come back. Creation normalises the address,
 * draws a random token, stores its hash and returns the plain token inside the link, the one time
 * it is available. Validation passes the presented token to the repository and refuses rows
 * without an address; Consume then marks a row by its ID.
 */
#include "auth/invitations/service.h"

#include "auth/invitations/link.h"
#include "lib/base/strings.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"

namespace keldra::auth::invitations {

namespace {

// Written as hex this gives a token of 64 characters.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kLoggedTokenChars = 8;

class InvitationService final : public Service {
 public:
  InvitationService(Repository& repo, log::Logger logger)
      : repo_(repo), logger_(std::move(logger)) {}

  Result<Created> CreateInvitation(const Context& ctx, std::uint32_t creator,
                                   std::string_view base_url, std::string_view email) override {
    // Done here as well as in the handler, so direct callers also get one stored form for one
    // address.
    std::string address = strings::ToLower(strings::Trim(email));
    if (address.empty()) return Failf("email is required");
    auto raw = crypto::RandomBytes(crypto::SystemRandom, kTokenBytes);
    if (!raw) return Fail(Wrap("failed to generate token", raw.error()));
    std::string token =
        crypto::HexLower(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
    // Only the hash is stored: a copy of the database does not hand out usable invitations.
    UserInvitation inv{.Token = crypto::Sha256Hex(token), .Email = address, .CreatedBy = creator};
    // Storing comes before the link and the log entry, so a failed insert yields neither.
    if (auto st = repo_.Create(ctx, inv); !st) {
      return Fail(Wrap("failed to create invitation", st.error()));
    }
    std::string link = InvitationLink(base_url, token);
    // Has to run before the return below, which moves the token away.
    logger_.Info(
        "Invitation created",
        {{"created_by", creator}, {"token_prefix", token.substr(0, kLoggedTokenChars) + "..."}});
    return Created{.Token = std::move(token), .Link = std::move(link)};
  }

  Result<UserInvitation> ValidateToken(const Context& ctx, std::string_view token) override {
    if (token.empty()) return Failf("invitation token is required");
    auto found = repo_.FindByToken(ctx, token);
    // Two separate outcomes: a failed look-up passes its error on, while a look-up that found
    // nothing gets the refusal on the next line.
    if (!found) return Fail(found.error());
    if (!*found) return Failf("invalid or already used invitation token");
    // Rows of an older schema carry no address; the migration gave them the empty text.
    if (strings::Trim((*found)->Email).empty()) {
      return Failf("invalid invitation: email not set (legacy invitation)");
    }
    return std::move(**found);
  }

  Status Consume(const Context& ctx, std::uint64_t id, std::uint32_t account_id) override {
    return repo_.MarkUsed(ctx, id, account_id);
  }

 private:
  Repository& repo_;
  log::Logger logger_;
};

}  // namespace

// The service keeps a reference to repo, so the caller must keep the repository alive longer.
std::unique_ptr<Service> NewService(Repository& repo, log::Logger logger) {
  return std::make_unique<InvitationService>(repo, std::move(logger));
}

}  // namespace keldra::auth::invitations
