#include "lib/webauthn/cbor.h"

#include <cbor.h>

#include <vector>

namespace keldra::webauthn {

namespace {

// Reads the argument of an item head at bytes[pos]; advances pos past the head.
Result<std::uint64_t> ReadArgument(std::string_view bytes, std::size_t& pos) {
  const auto info = static_cast<std::uint8_t>(bytes[pos]) & 0x1f;
  ++pos;
  if (info < 24) return info;
  if (info > 27) return Failf("malformed CBOR at byte {}", pos - 1);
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
    if (owed.back() == 0) {
      owed.pop_back();
      continue;
    }
    --owed.back();
    if (pos >= bytes.size()) return Failf("truncated CBOR at byte {}", pos);
    const auto major = static_cast<std::uint8_t>(bytes[pos]) >> 5;
    const std::size_t head = pos;
    if ((static_cast<std::uint8_t>(bytes[pos]) & 0x1f) == 31) {
      return Failf("indefinite-length CBOR at byte {} is not allowed here", head);
    }
    auto arg = ReadArgument(bytes, pos);
    if (!arg) return Fail(arg.error());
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
        if (*arg > left || items > left) return Failf("truncated CBOR container at byte {}", head);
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

void Cbor::Release::operator()(cbor_item_t* item) const {
  if (item != nullptr) cbor_decref(&item);
}

Cbor::Cbor(cbor_item_t* item) : item_(item, Release{}) {}

Result<Cbor> Cbor::Decode(std::string_view bytes) {
  auto length = CborItemLength(bytes);
  if (!length) return Fail(length.error());
  if (*length != bytes.size()) {
    return Failf("{} bytes after the CBOR item", bytes.size() - *length);
  }
  cbor_load_result result{};
  cbor_item_t* item = cbor_load(reinterpret_cast<cbor_data>(bytes.data()), bytes.size(), &result);
  if (item == nullptr || result.error.code != CBOR_ERR_NONE) {
    if (item != nullptr) cbor_decref(&item);
    return Failf("malformed CBOR at byte {}", result.error.position);
  }
  return Cbor(item);
}

bool Cbor::IsMap() const { return item_ && cbor_isa_map(item_.get()); }

std::optional<std::size_t> Cbor::MapSize() const {
  if (!IsMap()) return std::nullopt;
  return cbor_map_size(item_.get());
}

template <typename Match>
std::optional<Cbor> Cbor::Find(Match match) const {
  if (!IsMap()) return std::nullopt;
  cbor_pair* pairs = cbor_map_handle(item_.get());
  for (std::size_t i = 0; i < cbor_map_size(item_.get()); ++i) {
    if (match(Cbor(cbor_incref(pairs[i].key)))) return Cbor(cbor_incref(pairs[i].value));
  }
  return std::nullopt;
}

std::optional<Cbor> Cbor::Get(std::int64_t key) const {
  return Find([key](const Cbor& k) { return k.Int() == key; });
}

std::optional<Cbor> Cbor::Get(std::string_view key) const {
  return Find([key](const Cbor& k) { return k.Text() == key; });
}

std::optional<std::string> Cbor::Bytes() const {
  if (!item_ || !cbor_isa_bytestring(item_.get()) || !cbor_bytestring_is_definite(item_.get())) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item_.get())),
                     cbor_bytestring_length(item_.get()));
}

std::optional<std::string> Cbor::Text() const {
  if (!item_ || !cbor_isa_string(item_.get()) || !cbor_string_is_definite(item_.get())) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item_.get())),
                     cbor_string_length(item_.get()));
}

std::optional<std::int64_t> Cbor::Int() const {
  if (!item_) return std::nullopt;
  const bool negative = cbor_isa_negint(item_.get());
  if (!negative && !cbor_isa_uint(item_.get())) return std::nullopt;
  const std::uint64_t n = cbor_get_int(item_.get());
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto v = static_cast<std::int64_t>(n);
  return negative ? -1 - v : v;
}

}  // namespace keldra::webauthn
