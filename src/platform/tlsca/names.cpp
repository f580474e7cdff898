/*
 * Decides which IP addresses and host names a leaf certificate may carry, and compares such a set
 * with the names in a certificate. Addresses are held as raw bytes, 4 or 16 long, and are turned
 * into text for deduplication, sorting and comparison. Normalize passes each entry through the
 * permitted lists and gives a sorted set without repeats. Key, Covers and NamedExactly work on the
 * set as held, so callers that need a stable key or reliable host name matches should normalize
 * first.
 */
#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <set>
#include <utility>

#include "lib/base/strings.h"
#include "platform/tlsca/permitted.h"
#include "platform/tlsca/tlsca.h"

namespace keldra::platform::tlsca {

namespace {

constexpr char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};

IPAddr Unmap(const IPAddr& ip) {
  if (ip.bytes.size() == 16 && std::equal(kV4Mapped, kV4Mapped + 12, ip.bytes.begin())) {
    return IPAddr{ip.bytes.substr(12)};
  }
  return ip;
}

using internal::IPRange;
using internal::kPermittedDomains;

std::optional<IPRange> ParseRange(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::Parse(cidr.substr(0, slash));
  if (!ip) return std::nullopt;
  auto digits = cidr.substr(slash + 1);
  // At most three digits keeps the value at 999 or below, so the sum cannot overflow.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // The prefix may not exceed the address width, 32 or 128 bits; InRange relies on this to stay
  // inside the bytes.
  if (bits > static_cast<int>(ip->bytes.size()) * 8) return std::nullopt;
  return IPRange{*ip, bits};
}

bool InRange(const IPAddr& ip, const IPRange& r) {
  if (ip.bytes.size() != r.base.bytes.size()) return false;
  for (int i = 0; i < r.bits; ++i) {
    int byte = i / 8, shift = 7 - i % 8;
    if (((ip.bytes[byte] >> shift) & 1) != ((r.base.bytes[byte] >> shift) & 1)) return false;
  }
  return true;
}

// Trimmed, lower case, without one trailing dot.
std::string CleanName(std::string_view name) {
  std::string s = strings::ToLower(strings::Trim(name));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// Parses the list afresh on each call and leaves out entries that ParseRange rejects.
std::vector<IPRange> internal::PermittedRanges() {
  std::vector<IPRange> out;
  for (auto cidr : kPermittedRanges) {
    if (auto r = ParseRange(cidr)) out.push_back(*r);
  }
  return out;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return IPAddr{std::string(buf, buf + 4)};
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return IPAddr{std::string(buf, buf + 16)};
  return std::nullopt;
}

// Gives an empty string for any length other than 4 or 16 bytes.
std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (bytes.size() == 4 && inet_ntop(AF_INET, bytes.data(), buf, sizeof buf)) return buf;
  if (bytes.size() == 16 && inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf)) return buf;
  return "";
}

bool IPPermitted(const IPAddr& ip) {
  IPAddr plain = Unmap(ip);
  if (plain.bytes.size() != 4 && plain.bytes.size() != 16) return false;
  for (const auto& r : internal::PermittedRanges()) {
    if (InRange(plain, r)) return true;
  }
  return false;
}

bool DNSPermitted(std::string_view name) {
  std::string s = CleanName(name);
  if (s.empty()) return false;
  for (auto domain : kPermittedDomains) {
    if (s == domain) return true;
    // The character before the suffix must be a dot: with the domain "internal", "a.internal"
    // matches but "evilinternal" does not.
    if (s.size() > domain.size() && s.ends_with(domain) && s[s.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

LeafNames LeafNames::Normalize() const {
  LeafNames out;
  std::set<std::string> seen_ips, seen_dns;
  for (const auto& ip : IPs) {
    // Unmapping comes before the duplicate check, so the mapped and plain forms of one address
    // collapse into one entry.
    IPAddr plain = Unmap(ip);
    if (!IPPermitted(plain)) continue;
    if (seen_ips.insert(plain.String()).second) out.IPs.push_back(plain);
  }
  for (const auto& name : DNS) {
    std::string s = CleanName(name);
    if (!DNSPermitted(s)) continue;
    if (seen_dns.insert(s).second) out.DNS.push_back(s);
  }
  std::sort(out.IPs.begin(), out.IPs.end(),
            [](const IPAddr& a, const IPAddr& b) { return a.String() < b.String(); });
  std::sort(out.DNS.begin(), out.DNS.end());
  return out;
}

// Joins addresses first, then host names, without sorting, so equal sets in different order give
// different keys.
std::string LeafNames::Key() const {
  std::vector<std::string> parts;
  for (const auto& ip : IPs) parts.push_back(ip.String());
  for (const auto& name : DNS) parts.push_back(name);
  return strings::Join(parts, ",");
}

namespace {

// A certificate's alternative names: addresses as text, host names in lower case.
std::pair<std::set<std::string>, std::set<std::string>> AltNameSets(const X509* cert) {
  std::set<std::string> ips, dns;
  // The result is null when the certificate has no such extension, which leaves both sets empty.
  // Otherwise it is owned here and must be freed after the loop.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* o = gn->d.iPAddress;
      ips.insert(IPAddr{std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(o)),
                                    ASN1_STRING_length(o))}
                     .String());
    } else if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      dns.insert(strings::ToLower(std::string_view(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s))));
    }
  }
  GENERAL_NAMES_free(names);
  return {std::move(ips), std::move(dns)};
}

}  // namespace

// Extra names in the certificate are accepted, and an empty set is covered by any certificate that
// is not null.
bool LeafNames::Covers(const X509* cert) const {
  if (cert == nullptr) return false;
  auto [ips, dns] = AltNameSets(cert);
  for (const auto& ip : IPs) {
    if (!ips.contains(ip.String())) return false;
  }
  for (const auto& name : DNS) {
    if (!dns.contains(name)) return false;
  }
  return true;
}

// Stricter than Covers: an extra alternative name of either kind makes it false. Order and repeats
// don't matter, since both sides are sets.
bool LeafNames::NamedExactly(const X509* cert) const {
  if (cert == nullptr) return false;
  std::set<std::string> ips, dns(DNS.begin(), DNS.end());
  for (const auto& ip : IPs) ips.insert(ip.String());
  return AltNameSets(cert) == std::pair{ips, dns};
}

}  // namespace keldra::platform::tlsca
