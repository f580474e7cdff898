// libFuzzer target for the parsers that read what a browser posts during a passkey ceremony.
// The first byte picks the parser; the rest is its input. Any crash, sanitizer report or leak is
// a finding; refusals are the expected outcome for nearly every input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/crypto/base64.h"
#include "lib/webauthn/authenticator_data.h"
#include "lib/webauthn/cbor.h"
#include "lib/webauthn/cose.h"
#include "lib/webauthn/relying_party.h"

namespace {

using namespace keldra::webauthn;

constexpr char kOrigin[] = "https://keldra.example";
constexpr char kChallenge[] = "ZnV6emluZy1jaGFsbGVuZ2U";

void Walk(const Cbor& item) {
  (void)item.Int();
  (void)item.Bytes();
  (void)item.Text();
  for (std::int64_t key : {1, 3, -1, -2, -3}) {
    if (auto v = item.Get(key)) (void)v->Bytes();
  }
  for (const char* key : {"fmt", "authData", "attStmt"}) {
    if (auto v = item.Get(key)) (void)v->MapSize();
  }
}

const RelyingParty& Party() {
  static const RelyingParty rp = *RelyingParty::New({"keldra.example", "keldra", {kOrigin}});
  return rp;
}

const User& Account() {
  static const User user{"user-handle", "fuzz@example.com", "fuzz@example.com", {}};
  return user;
}

// A registration whose client data is right, so the attestation object is what gets read.
void Register(std::string_view attestation) {
  const std::string client_data = nlohmann::json{
      {"type", "webauthn.create"},
      {"challenge", kChallenge},
      {"origin", kOrigin}}.dump();
  const std::string id = keldra::crypto::Base64URLEncode("fuzz");
  const std::string body =
      nlohmann::json{{"id", id},
                     {"rawId", id},
                     {"type", "public-key"},
                     {"response",
                      {{"clientDataJSON", keldra::crypto::Base64URLEncode(client_data)},
                       {"attestationObject", keldra::crypto::Base64URLEncode(attestation)}}}}
          .dump();
  (void)Party().FinishRegistration(
      Account(), {kChallenge, "keldra.example", "user-handle", "preferred"}, body);
}

// Whole response bodies as a browser might (mis)shape them.
void Responses(std::string_view body) {
  (void)Party().FinishRegistration(
      Account(), {kChallenge, "keldra.example", "user-handle", "preferred"}, body);
  (void)Party().FinishDiscoverableLogin(
      {kChallenge, "keldra.example", "", "preferred"}, body,
      [](std::string_view, std::string_view) -> keldra::Result<User> { return Account(); });
  (void)ParseCredentialJSON(body);
}

}  // namespace

// GCC instruments with trace-pc, which libFuzzer no longer reads by itself: each call bumps an
// 8-bit counter chosen by the caller's address, and libFuzzer reads those counters as it would
// clang's. The build weakens the runtime's own trace-pc, which only refuses to run.
extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {
alignas(4096) std::uint8_t edge_counters[1 << 16];
__attribute__((constructor)) void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(edge_counters, edge_counters + sizeof edge_counters);
}
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++edge_counters[(pc ^ (pc >> 16)) & (sizeof edge_counters - 1)];
}

// GCC's comparison tracing also reports floating-point compares, which libFuzzer does not
// collect; they carry nothing for these parsers.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto item = Cbor::Decode(input)) Walk(*item);
      break;
    case 1:
      if (auto parsed = ParseAuthenticatorData(input); parsed && parsed->attested) {
        (void)PublicKey::Parse(parsed->attested->public_key);
      }
      break;
    case 2:
      if (auto key = PublicKey::Parse(input)) (void)key->Verify("data", input);
      break;
    case 3:
      Register(input);
      break;
    case 4:
      Responses(input);
      break;
  }
  return 0;
}
