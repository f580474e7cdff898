/*
 * Measures and decodes CBOR in two stages. CborItemLength walks the item heads without libcbor and
 * enforces the limits on size, depth and definite lengths; Cbor::Decode runs it first and passes
 * the bytes to libcbor when they form exactly one item. The library is bound at run time into a
 * table of function pointers, which CborLib loads and the accessors reach through Lib(). A Cbor
 * holds its own reference to its item, so a value taken out of a map can outlive the map.
 */
#include "lib/webauthn/cbor.h"

#include <cbor.h>

#include <vector>

#include "lib/dynlib/dynlib.h"

namespace keldra::webauthn {

namespace {

// Reads the argument of an item head at bytes[pos]; advances pos past the head.
Result<std::uint64_t> ReadArgument(std::string_view bytes, std::size_t& pos) {
  // The low five bits hold the argument or say how long it is. The caller must make sure that pos
  // is inside bytes.
  const auto info = static_cast<std::uint8_t>(bytes[pos]) & 0x1f;
  ++pos;
  if (info < 24) return info;
  if (info > 27) return Failf("malformed CBOR at byte {}", pos - 1);
  // The values 24 to 27 announce 1, 2, 4 or 8 big-endian bytes: for 0x19 0x01 0x00 the low bits
  // are 25, n is 2 and the argument is 256.
  const std::size_t n = std::size_t{1} << (info - 24);
  if (bytes.size() - pos < n) return Failf("truncated CBOR at byte {}", pos - 1);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[pos + i]);
  pos += n;
  return value;
}

}  // namespace

Result<std::size_t> CborItemLength(std::string_view bytes) {
  if (bytes.size() > kMaxCborBytes) {
    return Failf("CBOR data too large ({} bytes, at most {})", bytes.size(), kMaxCborBytes);
  }
  // Items still owed by each open array or map; the outermost frame owes the one item.
  std::vector<std::uint64_t> owed{1};
  std::size_t pos = 0;
  while (!owed.empty()) {
    // A finished frame is dropped without touching its parent, which was charged when the
    // container began. For 0x82 0x01 0x02 the stack goes {1}, {0}, {0,2}, {0,1}, {0,0}, then both
    // frames are popped and the length is 3.
    if (owed.back() == 0) {
      owed.pop_back();
      continue;
    }
    --owed.back();
    if (pos >= bytes.size()) return Failf("truncated CBOR at byte {}", pos);
    const auto major = static_cast<std::uint8_t>(bytes[pos]) >> 5;
    const std::size_t head = pos;
    // This test must come before ReadArgument, which would report the same bits as malformed.
    if ((static_cast<std::uint8_t>(bytes[pos]) & 0x1f) == 31) {
      return Failf("indefinite-length CBOR at byte {} is not allowed here", head);
    }
    auto arg = ReadArgument(bytes, pos);
    if (!arg) return Fail(arg.error());
    // Taken after the head has been read, so it counts the bytes that remain for content.
    const std::size_t left = bytes.size() - pos;
    switch (major) {
      case 0:
      case 1:
        break;
      case 2:
      case 3:
        if (*arg > left) return Failf("truncated CBOR string at byte {}", head);
        pos += static_cast<std::size_t>(*arg);
        break;
      case 4:
      case 5: {
        // Every entry needs at least one byte, so a count beyond the rest cannot be true.
        const std::uint64_t items = major == 4 ? *arg : *arg * 2;
        // Testing *arg by itself matters for maps, because doubling can wrap: 2^63 entries would
        // become 0 items and pass the second test alone.
        if (*arg > left || items > left) return Failf("truncated CBOR container at byte {}", head);
        // The outermost frame counts too, so with a limit of 8 seven containers or tags can be
        // open at once and the eighth is refused.
        if (static_cast<int>(owed.size()) >= kMaxCborDepth) {
          return Failf("CBOR nested too deeply at byte {}", head);
        }
        owed.push_back(items);
        break;
      }
      case 6:
        // A tag wraps the one item that follows; chains of tags count as nesting.
        if (static_cast<int>(owed.size()) >= kMaxCborDepth) {
          return Failf("CBOR nested too deeply at byte {}", head);
        }
        owed.push_back(1);
        break;
      case 7:
        // Simple values and floats carry no content beyond their argument.
        break;
    }
  }
  return pos;
}

namespace {

// libcbor, opened by the first passkey ceremony rather than by every server at start.
struct LibCbor {
  // decltype takes each signature from the libcbor header without calling or linking against the
  // function, so the pointer types follow the header.
  decltype(&cbor_load) load;
  decltype(&cbor_incref) incref;
  decltype(&cbor_decref) decref;
  decltype(&cbor_isa_map) isa_map;
  decltype(&cbor_map_size) map_size;
  decltype(&cbor_map_handle) map_handle;
  decltype(&cbor_isa_bytestring) isa_bytestring;
  decltype(&cbor_bytestring_is_definite) bytestring_is_definite;
  decltype(&cbor_bytestring_handle) bytestring_handle;
  decltype(&cbor_bytestring_length) bytestring_length;
  decltype(&cbor_isa_string) isa_string;
  decltype(&cbor_string_is_definite) string_is_definite;
  decltype(&cbor_string_handle) string_handle;
  decltype(&cbor_string_length) string_length;
  decltype(&cbor_isa_negint) isa_negint;
  decltype(&cbor_isa_uint) isa_uint;
  decltype(&cbor_get_int) get_int;
};

// The static local makes the load run once, even when several threads arrive together, and later
// calls answer from that stored result.
Result<const LibCbor*> CborLib() {
  static const auto api =
      dynlib::Load<LibCbor>(KELDRA_LIBCBOR_SONAME, [](dynlib::Binder& bind, LibCbor& api) {
        bind(api.load, "cbor_load");
        bind(api.incref, "cbor_incref");
        bind(api.decref, "cbor_decref");
        bind(api.isa_map, "cbor_isa_map");
        bind(api.map_size, "cbor_map_size");
        bind(api.map_handle, "cbor_map_handle");
        bind(api.isa_bytestring, "cbor_isa_bytestring");
        bind(api.bytestring_is_definite, "cbor_bytestring_is_definite");
        bind(api.bytestring_handle, "cbor_bytestring_handle");
        bind(api.bytestring_length, "cbor_bytestring_length");
        bind(api.isa_string, "cbor_isa_string");
        bind(api.string_is_definite, "cbor_string_is_definite");
        bind(api.string_handle, "cbor_string_handle");
        bind(api.string_length, "cbor_string_length");
        bind(api.isa_negint, "cbor_isa_negint");
        bind(api.isa_uint, "cbor_isa_uint");
        bind(api.get_int, "cbor_get_int");
      });
  return dynlib::Loaded(api);
}

// For an item in hand: items come only from libcbor, so it is loaded by then.
const LibCbor& Lib() { return **CborLib(); }

}  // namespace

// A shared_ptr built from a null pointer with a deleter still calls that deleter, hence the null
// check. decref wants the address of a pointer, here the local parameter.
void Cbor::Release::operator()(cbor_item_t* item) const {
  if (item != nullptr) Lib().decref(&item);
}

// Takes over one libcbor reference, which the caller must not release. Copies of a Cbor share it
// through the shared_ptr, so it is given back once, when the last copy goes.
Cbor::Cbor(cbor_item_t* item) : item_(item, Release{}) {}

Result<Cbor> Cbor::Decode(std::string_view bytes) {
  auto length = CborItemLength(bytes);
  if (!length) return Fail(length.error());
  if (*length != bytes.size()) {
    return Failf("{} bytes after the CBOR item", bytes.size() - *length);
  }
  auto lib = CborLib();
  if (!lib) return Fail(lib.error());
  const LibCbor& api = **lib;
  cbor_load_result result{};
  cbor_item_t* item = api.load(reinterpret_cast<cbor_data>(bytes.data()), bytes.size(), &result);
  if (item == nullptr || result.error.code != CBOR_ERR_NONE) {
    if (item != nullptr) api.decref(&item);
    return Failf("malformed CBOR at byte {}", result.error.position);
  }
  return Cbor(item);
}

// Testing item_ first keeps an empty Cbor from reaching Lib(), which relies on the library being
// loaded.
bool Cbor::IsMap() const { return item_ && Lib().isa_map(item_.get()); }

std::optional<std::size_t> Cbor::MapSize() const {
  if (!IsMap()) return std::nullopt;
  return Lib().map_size(item_.get());
}

// Scans the entries in order, so the first of several equal keys wins. The temporary Cbor given to
// match releases a reference when it dies; without the incref that would take away the map's own
// hold on the key. The returned value needs its incref for the same reason.
template <typename Match>
std::optional<Cbor> Cbor::Find(Match match) const {
  if (!IsMap()) return std::nullopt;
  cbor_pair* pairs = Lib().map_handle(item_.get());
  for (std::size_t i = 0; i < Lib().map_size(item_.get()); ++i) {
    if (match(Cbor(Lib().incref(pairs[i].key)))) return Cbor(Lib().incref(pairs[i].value));
  }
  return std::nullopt;
}

std::optional<Cbor> Cbor::Get(std::int64_t key) const {
  // A key that is no integer gives an empty optional, which equals no number, so keys of other
  // types are passed over.
  return Find([key](const Cbor& k) { return k.Int() == key; });
}

std::optional<Cbor> Cbor::Get(std::string_view key) const {
  return Find([key](const Cbor& k) { return k.Text() == key; });
}

// A string sent in chunks has no single buffer to copy and gives none. The copy goes by length, so
// zero bytes inside it survive.
std::optional<std::string> Cbor::Bytes() const {
  if (!item_ || !Lib().isa_bytestring(item_.get()) || !Lib().bytestring_is_definite(item_.get())) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(Lib().bytestring_handle(item_.get())),
                     Lib().bytestring_length(item_.get()));
}

std::optional<std::string> Cbor::Text() const {
  if (!item_ || !Lib().isa_string(item_.get()) || !Lib().string_is_definite(item_.get())) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(Lib().string_handle(item_.get())),
                     Lib().string_length(item_.get()));
}

std::optional<std::int64_t> Cbor::Int() const {
  if (!item_) return std::nullopt;
  const bool negative = Lib().isa_negint(item_.get());
  if (!negative && !Lib().isa_uint(item_.get())) return std::nullopt;
  const std::uint64_t n = Lib().get_int(item_.get());
  // CBOR stores a negative number as n with the meaning -1 - n, so n = 6 reads as -7. Limiting n
  // to INT64_MAX keeps the cast exact and lets the result go down to INT64_MIN without overflow.
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto v = static_cast<std::int64_t>(n);
  return negative ? -1 - v : v;
}

}  // namespace keldra::webauthn
