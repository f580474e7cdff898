/*
 * Converts bytes to and from Base64, in the standard padded form and the unpadded URL form. The
 * URL functions wrap the standard ones, swapping two characters and removing or restoring the
 * padding. Decoding is strict: line breaks, blanks and misplaced padding are errors that name the
 * offending byte's position.
 */
#include "lib/crypto/base64.h"

#include <array>
#include <cstdint>

namespace keldra::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> t{};
  // -1 marks bytes outside the alphabet; 0 cannot, since it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

std::unexpected<Error> Illegal(std::size_t at) {
  return Failf("base64: illegal data at input byte {}", at);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) {
    // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into the
    // neighbouring bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // A single byte fills one sextet and two bits of the next: "M" (0x4D) gives 19 and 16, so
    // "TQ==".
    std::uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int pads = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t at = i + k;
      // Text whose length is no multiple of four fails here, reported at the position just past
      // its end.
      if (at >= text.size()) return Illegal(at);
      char c = text[at];
      if (c == '=') {
        // Padding may fill only the last one or two places of the final group.
        if (i + 4 != text.size() || k < 2) return Illegal(at);
        ++pads;
        continue;
      }
      // Once padding has begun, only more padding may follow, so "TQ=x" is refused at byte 3.
      if (pads > 0) return Illegal(at);
      std::int8_t d = kTable[static_cast<unsigned char>(c)];
      if (d < 0) return Illegal(at);
      // The four characters land at shifts 18, 12, 6 and 0, mirroring the encoder.
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    out.push_back(static_cast<char>(v >> 16 & 0xff));
    // Each pad stands for one absent byte: two pads leave one byte, one pad leaves two.
    if (pads < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  // A lone character in the last group cannot encode a whole byte.
  if (text.size() % 4 == 1) return Illegal(text.size() - 1);
  std::string standard(text);
  for (std::size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    // Checked before the swap, so the standard alphabet's own characters and explicit padding are
    // refused in URL text.
    if (c == '+' || c == '/' || c == '=') return Illegal(i);
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Lengths 2, 3 and 4 get 2, 1 and 0 pads; the outer modulo turns 4 into 0.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return Base64Decode(standard);
}

}  // namespace keldra::crypto
