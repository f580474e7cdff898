/*
 * Builds, reads and checks JSON Web Tokens of the form header.payload.signature. Sign encodes the
 * header and claims, signs that text and appends the signature. Decode and Verify share Split and
 * DecodeObject, but only Verify looks at the signature, and it reads the claims after that check.
 * Neither of them looks at times: a caller passes the claims on to CheckTimes. Failures carry a
 * sentinel for the kind of error, often with a more detailed message.
 */
#include "lib/crypto/jwt.h"

#include <cmath>
#include <optional>

#include "lib/crypto/base64.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/hmac.h"

namespace keldra::crypto::jwt {

namespace {

// EdDSA is no HMAC and gives nothing, which Signature would report as unsupported had it not
// handled that algorithm first.
std::optional<HmacHash> HmacOf(Algorithm alg) {
  switch (alg) {
    case Algorithm::kHS256:
      return HmacHash::kSha256;
    case Algorithm::kHS384:
      return HmacHash::kSha384;
    case Algorithm::kHS512:
      return HmacHash::kSha512;
    case Algorithm::kEdDSA:
      break;
  }
  return std::nullopt;
}

std::unexpected<Error> Malformed(std::string_view why) {
  std::string message = "token is malformed: " + std::string(why);
  return Fail(WrapAs(kErrMalformed, message, Error(message)));
}

// The signature of the signing input ("header.payload"). For EdDSA the key is the 64-byte
// private key.
Result<std::string> Signature(Algorithm alg, std::string_view key, std::string_view input) {
  if (alg == Algorithm::kEdDSA) return Ed25519Sign(key, input);
  auto hash = HmacOf(alg);
  if (!hash) {
    std::string message =
        std::string(kErrUnsupportedAlgorithm.Message()) + ": " + std::string(Name(alg));
    return Fail(WrapAs(kErrUnsupportedAlgorithm, message, Error(message)));
  }
  return Hmac(*hash, key, input);
}

Result<nlohmann::json> DecodeObject(std::string_view part, std::string_view what) {
  auto raw = Base64URLDecode(part);
  if (!raw) return Malformed("could not base64 decode " + std::string(what));
  // With exceptions switched off, bad JSON comes back as a discarded value. Valid JSON that is not
  // an object, such as [1], is refused as well.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Malformed("could not JSON decode " + std::string(what));
  }
  return j;
}

// These are views into the token, so its text must outlive them.
struct Parts {
  std::string_view header, payload, signature;
};

Result<Parts> Split(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos)
    return Malformed("token contains an invalid number of segments");
  auto second = token.find('.', first + 1);
  // Exactly two dots are required. For "a.b.c" they are at 1 and 3, and the payload is the one
  // character from 2. Empty parts pass here and are left to the later steps.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1),
               token.substr(second + 1)};
}

// A NumericDate claim in whole seconds (fractions cut), absent when the claim is.
Result<std::optional<std::int64_t>> NumericDate(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // An explicit null counts as an absent claim.
  if (it == claims.end() || it->is_null()) return std::optional<std::int64_t>{};
  if (it->is_number_integer()) return std::optional<std::int64_t>{it->get<std::int64_t>()};
  if (it->is_number_float()) {
    double v = it->get<double>();
    // The limit lies just below 2^63, about 9.22e18, so the conversion to a 64-bit integer cannot
    // overflow. Rounding goes down: 1.9 gives 1 and -1.5 gives -2.
    if (std::isfinite(v) && std::fabs(v) < 9.2e18) {
      return std::optional<std::int64_t>{static_cast<std::int64_t>(std::floor(v))};
    }
  }
  std::string message = std::string(kErrInvalidClaims.Message()) + ": " + name + " is invalid";
  return Fail(WrapAs(kErrInvalidClaims, message, Error(message)));
}

}  // namespace

std::string_view Name(Algorithm alg) {
  switch (alg) {
    case Algorithm::kHS256:
      return "HS256";
    case Algorithm::kHS384:
      return "HS384";
    case Algorithm::kHS512:
      return "HS512";
    case Algorithm::kEdDSA:
      return "EdDSA";
  }
  return "";
}

Result<std::string> Sign(Algorithm alg, std::string_view key,
                         const nlohmann::ordered_json& claims) {
  nlohmann::ordered_json header{{"alg", Name(alg)}, {"typ", "JWT"}};
  // What gets signed is the encoded text, not the JSON, so a verifier needs no agreement on key
  // order or spacing.
  std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());
  auto sig = Signature(alg, key, input);
  if (!sig) return Fail(sig.error());
  return input + "." + Base64URLEncode(*sig);
}

// The signature part is split off but neither decoded nor checked, so the claims are unproven
// until Verify accepts the same token.
Result<Token> Decode(std::string_view token) {
  auto parts = Split(token);
  if (!parts) return Fail(parts.error());
  auto header = DecodeObject(parts->header, "header");
  if (!header) return Fail(header.error());
  auto claims = DecodeObject(parts->payload, "claims");
  if (!claims) return Fail(claims.error());
  return Token{std::move(*header), std::move(*claims)};
}

// The caller fixes the algorithm, and the header must name the same one. A token therefore cannot
// choose how its key is used, for instance by having a public key taken as an HMAC secret.
Result<Token> Verify(std::string_view token, Algorithm alg, std::string_view key) {
  auto parts = Split(token);
  if (!parts) return Fail(parts.error());
  auto header = DecodeObject(parts->header, "header");
  if (!header) return Fail(header.error());
  auto named = header->find("alg");
  // An "alg" that is not a string is kept as its JSON text, and a missing one becomes empty, so
  // the error can show what was found.
  std::string header_alg = named != header->end() && named->is_string()
                               ? named->get<std::string>()
                               : (named != header->end() ? named->dump() : "");
  if (header_alg != Name(alg)) {
    std::string message = "unexpected signing method: " + header_alg;
    return Fail(WrapAs(kErrUnexpectedSigningMethod, message, Error(message)));
  }
  auto presented = Base64URLDecode(parts->signature);
  if (!presented) return Malformed("could not base64 decode signature");
  // The signed text is taken from the token as received, not encoded again. For "aa.bb.cc" the
  // length is 2 + 1 + 2, giving "aa.bb".
  std::string_view input = token.substr(0, parts->header.size() + 1 + parts->payload.size());
  if (alg == Algorithm::kEdDSA) {
    // A public key verifies; nothing is recomputed.
    if (!Ed25519Verify(key, input, *presented)) return Fail(kErrSignatureInvalid);
  } else {
    auto expected = Signature(alg, key, input);
    if (!expected) return Fail(expected.error());
    if (!ConstantTimeEqual(*expected, *presented)) return Fail(kErrSignatureInvalid);
  }
  // The claims are read only once the signature has vouched for them.
  auto claims = DecodeObject(parts->payload, "claims");
  if (!claims) return Fail(claims.error());
  return Token{std::move(*header), std::move(*claims)};
}

Status CheckTimes(const nlohmann::json& claims, std::chrono::system_clock::time_point now,
                  bool require_exp) {
  // Whole seconds suffice: a NumericDate is whole seconds, and comparing them with the current
  // second gives the same answer as comparing with the exact time.
  std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both claims are read before either is judged, so an unreadable nbf is reported even when the
  // token has also expired.
  auto exp = NumericDate(claims, "exp");
  if (!exp) return Fail(exp.error());
  auto nbf = NumericDate(claims, "nbf");
  if (!nbf) return Fail(nbf.error());
  // The first star opens the Result, the second the optional inside it.
  if (!*exp) {
    if (require_exp) return Fail(kErrMissingExpiry);
  } else if (**exp <= now_s) {
    return Fail(kErrExpired);
  }
  if (*nbf && **nbf > now_s) return Fail(kErrNotValidYet);
  return Ok();
}

}  // namespace keldra::crypto::jwt
