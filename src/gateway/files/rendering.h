#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gateway/files/render.h"
#include "gateway/model/entities.h"
#include "lib/base/result.h"
#include "lib/yaml/emitter.h"

// What the files of the renderer share: the document a route's objects are written into, the
// texts and objects they are made of, and the pieces a file is put together from. Private to
// this package.
namespace keldra::gateway::files::rendering {

using yaml::Node;

inline constexpr std::int64_t kUnranked = std::int64_t{1} << 30;
inline constexpr std::size_t kMaxBlocks = 1024;
inline constexpr std::size_t kMaxLabelWidth = 48;
inline constexpr std::int64_t kBlocklistPriority = 1000000;
inline constexpr std::int64_t kACMEPriority = 1000000000;
inline constexpr std::int64_t kPassthroughACMEPriority = 1000000001;
inline constexpr std::string_view kACMEPath = "PathPrefix(`/.well-known/acme-challenge/`)";

// ---- texts -----------------------------------------------------------------------------------

std::pair<long, std::size_t> DecodeRune(std::string_view s, std::size_t i);
// White space as Unicode counts it (the line separators among it).
bool IsUnicodeSpace(long cp);
// A comment's text with every line break made a blank.
std::string NoBreaks(std::string_view raw);
// Characters, not bytes.
std::size_t Chars(std::string_view s);
std::string PadRight(std::string_view s, std::size_t width);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string SortDomainKey(std::string_view domain);
Node HeaderMap(const std::map<std::string, std::string>& headers);
std::string Label(const Route& r);
bool WantsACME(const Config& cfg, const Route& r);
bool Managed(const Config& cfg);

// ---- the document ----------------------------------------------------------------------------

using ObjectMap = std::map<std::string, Node>;

struct Section {
  ObjectMap routers, services, middlewares, transports;
};

struct Doc {
  Section http;
  std::optional<Section> tcp, udp;
};

// The explicit host names the routes of a file serve, by their parent domain: a wildcard route's
// rule gives way to each explicit name under it that another route serves. The names are the
// callers' and must outlive it.
class ExplicitNames {
 public:
  void Add(std::string_view name) {
    auto dot = name.find('.');
    if (dot != std::string_view::npos && dot > 0)
      by_parent_[name.substr(dot + 1)].push_back(names_.size());
    names_.push_back(name);
  }

  // The names the wildcards among `hosts` give way to, in the order they were added.
  std::vector<std::string> Shadowed(const std::vector<std::string>& hosts) const {
    std::vector<std::size_t> found;
    for (const auto& h : hosts) {
      if (!h.starts_with("*.")) continue;
      auto it = by_parent_.find(std::string_view(h).substr(2));
      if (it == by_parent_.end()) continue;
      for (std::size_t i : it->second) {
        if (std::ranges::find(hosts, names_[i]) == hosts.end()) found.push_back(i);
      }
    }
    std::ranges::sort(found);
    auto [first, last] = std::ranges::unique(found);
    found.erase(first, last);
    std::vector<std::string> out;
    for (std::size_t i : found) out.emplace_back(names_[i]);
    return out;
  }

 private:
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_parent_;
};

// What one route's objects (or the blocks file's) are written with: the explicit names its
// wildcards give way to, and the comment each object gets.
struct RenderCtx {
  const std::vector<std::string>& shadowed;
  std::unordered_map<std::string, std::string> comments;

  void Note(const std::string& key, std::string_view text) { comments[key] = NoBreaks(text); }

  std::string HostsRule(const Route& r, bool sni) const {
    auto hosts = r.Hostnames();
    auto one = [&](const std::string& h) {
      if (h.starts_with("*.")) {
        std::string escaped;
        for (char c : std::string_view(h).substr(2)) {
          if (std::string_view(".\\+*?()|[]{}^$").find(c) != std::string_view::npos)
            escaped += '\\';
          escaped += c;
        }
        return fmt::format("{}(`^[^.]+\\.{}$`)", sni ? "HostSNIRegexp" : "HostRegexp", escaped);
      }
      return fmt::format("{}(`{}`)", sni ? "HostSNI" : "Host", h);
    };
    std::string rule;
    if (hosts.size() == 1) {
      rule = one(hosts[0]);
    } else {
      std::vector<std::string> parts;
      for (const auto& h : hosts) parts.push_back(one(h));
      rule = "(" + Join(parts, " || ") + ")";
    }
    for (const std::string& name : shadowed) {
      rule += fmt::format(" && !{}(`{}`)", sni ? "HostSNI" : "Host", name);
    }
    return rule;
  }
};

// The rule an http route's routers match: its hosts, its path prefixes and, when read-only, the
// reading methods.
std::string HTTPRule(const RenderCtx& ctx, const Route& r,
                     const std::vector<std::string>& prefixes);

Node Router(std::string_view rule, std::string_view service, std::vector<std::string> entry,
            std::vector<std::string> middlewares = {}, std::int64_t priority = 0,
            std::optional<Node> tls = std::nullopt);
Node CertTLS(bool acme);
Node LoadBalancer(Node servers);
Node Service(Node lb);
Node AddressServers(const std::vector<std::string>& addresses);
Node MiddlewareNode(std::string_view kind, Node body);
std::string Key(std::string_view section, std::string_view kind, std::string_view name);

// Whether every value of the route that goes into a rule, an address or a name is one the
// gateway service accepts.
bool Writable(const Route& r);
bool RedirectWritable(const Route& r);

// ---- route kinds -----------------------------------------------------------------------------

void RenderHTTP(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                const Route& r, const Config& cfg);
void RenderRedirect(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                    const Route& r, const Config& cfg);
void RenderPassthrough(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                       const Route& r, const Config& cfg);
void RenderStream(Doc& doc, RenderCtx& ctx, const std::string& name, const std::string& label,
                  const Route& r);
// Everything of a route's line in the index after its label, which is padded to the widest
// label of the file.
std::string IndexRest(const Route& r);

// ---- pieces and their assembly ---------------------------------------------------------------
//
// A file is put together from its objects written one by one: each object's text is what the
// whole document would hold for it, one level under its kind, so that the objects a route wrote
// last time serve again as long as nothing they are made of changed.

// The kinds of object in the order a file holds them, with the lines that open their section
// and themselves; tcp and udp stand only when they route.
struct KindPlace {
  std::string_view section, kind, section_head, kind_head;
};
inline constexpr KindPlace kKinds[] = {
    {"http", "routers", "http:\n", "  routers:\n"},
    {"http", "services", "http:\n", "  services:\n"},
    {"http", "middlewares", "http:\n", "  middlewares:\n"},
    {"http", "serversTransports", "http:\n", "  serversTransports:\n"},
    {"tcp", "routers", "tcp:\n", "  routers:\n"},
    {"tcp", "services", "tcp:\n", "  services:\n"},
    {"tcp", "middlewares", "tcp:\n", "  middlewares:\n"},
    {"udp", "routers", "udp:\n", "  routers:\n"},
    {"udp", "services", "udp:\n", "  services:\n"},
    {"udp", "middlewares", "udp:\n", "  middlewares:\n"}};
inline constexpr std::size_t kKindCount = std::size(kKinds);
inline constexpr std::size_t kHTTPRouters = 0, kTCPRouters = 4, kUDPRouters = 7;

// One object as its file holds it: its comment line, then its name and body.
struct Piece {
  std::string name;
  std::string text;
  // Whether its name line is one that gets a comment and a blank line before it, and whether
  // its last line belongs to its body (the next object is then set apart by a blank line).
  bool object_line = false;
  bool ends_in_body = false;
};
using KindPieces = std::array<std::vector<Piece>, kKindCount>;

// One object, or several that follow each other in a file, as the file's text takes it: their
// text and how it meets what stands before and after it.
struct Run {
  std::string_view text;
  bool object_line = false;
  bool ends_in_body = false;
};
using KindRefs = std::array<std::vector<Run>, kKindCount>;

Run RunOf(const Piece& p);
// A kind's objects of one route put together as one run; empty when it has none.
Piece JoinedRun(const std::vector<Piece>& pieces);
// The document's objects, each kind in name order.
Result<KindPieces> PiecesOf(Doc& doc, const RenderCtx& ctx);
// The YAML of a file from its objects, each kind's in the file's order, appended to `out` as
// the objects' own texts (which must outlive it) between the lines that head them.
void AppendDoc(PieceText& out, const KindRefs& kinds);
KindRefs RefsOf(const KindPieces& pieces);

// ---- blocks ----------------------------------------------------------------------------------

std::vector<Block> ActiveBlocks(const std::vector<Block>& blocks, TimePoint now);
Result<std::string> RenderBlocks(const std::vector<Block>& active, bool tcp_routes);

}  // namespace keldra::gateway::files::rendering
