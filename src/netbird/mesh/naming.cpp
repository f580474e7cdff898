/*
 * Turns free-form text into names fit for network objects and checks join requests before they are
 * acted on. Names pass through one chain: trim and lowercase, reduce to letters, digits and single
 * hyphens, then cap the length. A node key comes from configured text, else the host name, else
 * "node", and is shortened with a digest when too long; the object names are that key with fixed
 * prefixes and suffixes. Requests are normalised in place first, because the later comparison of a
 * stored and a new request matches text exactly.
 */
#include "netbird/mesh/naming.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <regex>

#include "lib/base/strings.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"

namespace keldra::netbird::mesh {

namespace {

bool Plain(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void TrimHyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
  std::size_t lead = 0;
  while (lead < s.size() && s[lead] == '-') ++lead;
  s.erase(0, lead);
}

}  // namespace

Error Invalid(std::string message) {
  // The message is copied here because the next line moves it into the detail, which is what
  // IsInvalid looks for.
  Error err(message);
  return std::move(err).WithDetail(InvalidError{std::move(message)});
}
Error Unsupported(std::string reason) {
  Error err("unsupported: " + reason);
  return std::move(err).WithDetail(UnsupportedError{std::move(reason)});
}
bool IsInvalid(const Error& err) { return err.Detail<InvalidError>() != nullptr; }
bool IsUnsupported(const Error& err) { return err.Detail<UnsupportedError>() != nullptr; }

// Every byte outside a-z and 0-9 becomes a hyphen and runs of hyphens collapse into one, so a
// multi-byte character ends as one hyphen just as if it were replaced code point by code point.
std::string sanitizeFull(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Uppercase letters fail this test too and would turn into hyphens, so callers lowercase
    // first.
    if (Plain(c)) {
      out += c;
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  TrimHyphens(out);
  return out;
}

std::string SanitizeName(std::string_view name) {
  std::string out = sanitizeFull(strings::ToLower(strings::Trim(name)));
  if (out.size() > kMaxNameLength) {
    // The text is pure ASCII by now, so the cut cannot split a character, but it can land just
    // after a hyphen, hence the second trim.
    out.resize(kMaxNameLength);
    TrimHyphens(out);
  }
  return out;
}

std::string ShortenKey(std::string_view key) {
  // Kept unsanitised so that the digest below still tells apart long keys that differ only in
  // punctuation or beyond the cut.
  std::string t = strings::ToLower(strings::Trim(key));
  std::string s = SanitizeName(t);
  if (s.size() <= kMaxKeyLength) return s;
  // A long key keeps a readable prefix and stays unique through a digest of the whole key.
  std::string prefix = sanitizeFull(t).substr(0, 41);
  // At most 41 characters, a hyphen and 8 digest digits make 50, which is kMaxKeyLength. Trimming
  // avoids a double hyphen when the cut ends on one.
  TrimHyphens(prefix);
  return prefix + "-" + crypto::Sha256Hex(t).substr(0, 8);
}

Names NamesForKey(std::string_view key) {
  // The key is used as given, so it should already have gone through ShortenKey.
  std::string k(key);
  return Names{.Group = "kd-" + k,
               .SetupKey = "kd-" + k + "-join",
               .Network = "kd-net-" + k,
               .ExitNetwork = "kd-exit-" + k,
               .LANResource = "kd-lan-" + k};
}

std::string hostName(const Context& ctx, const TextFunc& node_name) {
  // Calling an empty std::function throws, so an unset one counts as no name.
  std::string name = node_name ? SanitizeName(node_name(ctx)) : "";
  return name.empty() ? "node" : name;
}

std::string nodeKey(const Context& ctx, const TextFunc& node_key, const TextFunc& node_name) {
  std::string k = node_key ? node_key(ctx) : "";
  // Tests the sanitised form, so a key such as "---" also falls back to the host name and the
  // result is never empty.
  if (SanitizeName(k).empty()) k = hostName(ctx, node_name);
  return ShortenKey(k);
}

std::string DefaultPeerName(std::string_view host, std::string_view role) {
  // The role suffix stays whole; the host part gives way so the name fits one DNS label.
  std::string suffix = "-" + std::string(role);
  std::string h = SanitizeName(host);
  if (h.size() + suffix.size() > kMaxNameLength) {
    // For the role "router" the suffix takes 7 characters, leaving 56 for the host.
    h.resize(kMaxNameLength - suffix.size());
    TrimHyphens(h);
  }
  if (h.empty()) h = "node";
  return h + suffix;
}

std::string lan24(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  std::string text(strings::Trim(address));
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
           ".0/24";
  }
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                             0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
      return std::to_string(v6[12]) + "." + std::to_string(v6[13]) + "." + std::to_string(v6[14]) +
             ".0/24";
    }
  }
  return "";
}

bool ValidVersion(std::string_view version) {
  // Exactly three numeric parts: "1.20.3" passes, "v1.20.3" and "1.20" do not. The longest match
  // is 4+1+4+1+4 = 14 characters, the limit tested below.
  static const std::regex kPattern(R"(^\d{1,4}\.\d{1,4}\.\d{1,4}$)");
  // The pattern's matcher recurses once per character: what cannot match is not handed to it.
  return version.size() <= 14 && std::regex_match(version.begin(), version.end(), kPattern);
}

std::string newID() {
  auto bytes = crypto::RandomBytes(crypto::SystemRandom, 6);
  if (!bytes) {
    // The system generator does not fail in practice; an id still has to be unique enough.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // Cut to 12 digits so both paths return ids of the same length.
    return crypto::Sha256Hex(std::to_string(now)).substr(0, 12);
  }
  return crypto::HexLower(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

Status normalize(JoinRequest& req) {
  // These three fields stay rewritten even when a check below fails.
  req.Role = strings::ToLower(strings::Trim(req.Role));
  req.NetworkID = std::string(strings::Trim(req.NetworkID));
  req.PeerName = SanitizeName(req.PeerName);
  bool ids = !req.Resources.IDs.empty();
  if (req.Role == kRoleClient || req.Role == kRoleExit) {
    if (!req.NetworkID.empty() || req.Resources.ThisLAN || ids) {
      return Fail(Invalid("network_id / resources only apply to the router role"));
    }
    return Ok();
  }
  if (req.Role == kRoleRouter) {
    // A router may name neither a network nor resources; only explicit ids depend on network_id.
    if (ids && req.NetworkID.empty()) {
      return Fail(Invalid(
          "resources ids need network_id (without one a network for this node's LAN is created)"));
    }
    if (req.Resources.ThisLAN && ids) {
      return Fail(Invalid("resources is either a list of ids or \"this-lan\", not both"));
    }
    return Ok();
  }
  return Fail(Invalid("role must be client, router or exit"));
}

bool sameRequest(const JoinRequest& stored, const JoinRequest& next) {
  if (stored.Role != next.Role || stored.NetworkID != next.NetworkID) return false;
  if (stored.Resources.ThisLAN != next.Resources.ThisLAN) return false;
  // Order counts: the same ids listed differently make a different request.
  if (strings::Join(stored.Resources.IDs, ",") != strings::Join(next.Resources.IDs, ","))
    return false;
  // An empty peer name or absent groups in the new request mean no preference and match whatever
  // is stored. Given groups are compared, with absent stored groups treated as an empty list.
  if (!next.PeerName.empty() && next.PeerName != stored.PeerName) return false;
  if (next.Groups && strings::Join(*next.Groups, ",") !=
                         strings::Join(stored.Groups.value_or(std::vector<std::string>{}), ","))
    return false;
  return true;
}

}  // namespace keldra::netbird::mesh
