#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

struct cbor_item_t;

namespace keldra::webauthn {

// WebAuthn structures are small and shallow; anything larger or deeper is not from an
// authenticator, and refusing it up front keeps a hostile body from costing memory or stack.
inline constexpr std::size_t kMaxCborBytes = 16 * 1024;
inline constexpr int kMaxCborDepth = 8;

// The length of the one well-formed CBOR data item at the start of bytes (definite lengths
// only, no nesting beyond kMaxCborDepth). Declared lengths are checked against the bytes that
// are really there before anything is allocated for them.
Result<std::size_t> CborItemLength(std::string_view bytes);

// One decoded CBOR item, owned.
class Cbor {
 public:
  Cbor() = default;
  explicit Cbor(cbor_item_t* item);
  // Decodes exactly one item that spans all of bytes.
  static Result<Cbor> Decode(std::string_view bytes);

  const cbor_item_t* get() const { return item_.get(); }
  bool IsMap() const;

  // Map lookups by integer key (COSE) or text key (attestation objects). None when this is no
  // map or the key is absent.
  std::optional<Cbor> Get(std::int64_t key) const;
  std::optional<Cbor> Get(std::string_view key) const;

  std::optional<std::string> Bytes() const;
  std::optional<std::string> Text() const;
  std::optional<std::int64_t> Int() const;
  // Number of entries of a map, or none.
  std::optional<std::size_t> MapSize() const;

 private:
  template <typename Match>
  std::optional<Cbor> Find(Match match) const;
  struct Release {
    void operator()(cbor_item_t* item) const;
  };
  std::shared_ptr<cbor_item_t> item_;
};

}  // namespace keldra::webauthn
