#include <fmt/format.h>

#include <ctime>
#include <unordered_set>

#include "gateway/files/render.h"
#include "gateway/files/rendering.h"
#include "gateway/model/cidr.h"
#include "lib/yaml/emitter.h"

// Putting a file together from its objects, and the blocks file, which is made the same way.
namespace keldra::gateway::files::rendering {

namespace {

bool IsObjectLine(std::string_view l) {
  if (!l.starts_with("    kd-") || l.size() < 9 || l.back() != ':') return false;
  for (char c : l.substr(7, l.size() - 8)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

void AddText(std::string& out, std::string_view text) { out += text; }
void AddText(PieceText& out, std::string_view text) { out.Add(text); }

// Appends a run after what its kind held so far (`after_body`: whether that ended in a body),
// set apart by a blank line where the file sets objects apart.
template <typename Out>
void AppendRun(Out& out, bool& after_body, const Run& run) {
  if (run.object_line && after_body) AddText(out, "\n");
  AddText(out, run.text);
  after_body = run.ends_in_body;
}

Status AddPieces(std::vector<Piece>& out, const KindPlace& place, ObjectMap& objects,
                 const RenderCtx& ctx) {
  for (auto& [name, node] : objects) {
    auto yaml = yaml::EmitMember(name, node, 4);
    if (!yaml) return Fail(yaml.error());
    Piece p{.name = name};
    std::string_view first(*yaml);
    first = first.substr(0, first.find('\n'));
    p.object_line = IsObjectLine(first);
    if (p.object_line) {
      auto it = ctx.comments.find(Key(place.section, place.kind, name));
      if (it != ctx.comments.end() && !it->second.empty()) p.text = "    # " + it->second + "\n";
    }
    std::string_view body(*yaml);
    while (body.ends_with('\n')) body.remove_suffix(1);
    auto nl = body.rfind('\n');
    p.ends_in_body = body.substr(nl == std::string_view::npos ? 0 : nl + 1).starts_with("      ");
    p.text += *yaml;
    out.push_back(std::move(p));
  }
  return Ok();
}

std::string BlockIndex(const std::vector<Block>& active) {
  std::size_t width = 0;
  for (const Block& b : active) width = std::max(width, b.CIDR.size());
  std::string out = "#\n" + fmt::format("# Blocked clients ({}):\n", active.size());
  for (const Block& b : active) {
    std::string expiry = "permanent";
    if (b.ExpiresAt && *b.ExpiresAt != TimePoint{}) {
      std::time_t t = std::chrono::system_clock::to_time_t(
          std::chrono::floor<std::chrono::seconds>(*b.ExpiresAt));
      std::tm utc{};
      gmtime_r(&t, &utc);
      expiry = fmt::format("until {:04}-{:02}-{:02} {:02}:{:02} UTC", utc.tm_year + 1900,
                           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
    }
    std::string line = "#   " + PadRight(b.CIDR, width) + "  " + expiry;
    std::string reason = OneLine(b.Reason), by = OneLine(b.CreatedBy);
    if (!reason.empty()) line += " · " + reason;
    if (!by.empty()) line += " · by " + by;
    out += NoBreaks(line) + "\n";
  }
  out += "#\n";
  return out;
}

std::string BlocksDoc(const KindPieces& pieces) {
  PieceText out;
  AppendDoc(out, RefsOf(pieces));
  return out.Joined();
}

}  // namespace

Run RunOf(const Piece& p) {
  return {.text = p.text, .object_line = p.object_line, .ends_in_body = p.ends_in_body};
}

// A kind's objects of one route put together as one run (each object in its own piece would
// make tens of thousands of pieces to walk for a file of thousands of routes); empty when it
// has none.
Piece JoinedRun(const std::vector<Piece>& pieces) {
  Piece run;
  if (pieces.empty()) return run;
  std::size_t size = 0;
  for (const Piece& p : pieces) size += p.text.size() + 1;
  run.text.reserve(size);
  bool after_body = false;
  for (const Piece& p : pieces) AppendRun(run.text, after_body, RunOf(p));
  run.object_line = pieces.front().object_line;
  run.ends_in_body = pieces.back().ends_in_body;
  return run;
}

// The document's objects, each kind in name order.
Result<KindPieces> PiecesOf(Doc& doc, const RenderCtx& ctx) {
  KindPieces out;
  Section* sections[] = {&doc.http, doc.tcp ? &*doc.tcp : nullptr, doc.udp ? &*doc.udp : nullptr};
  for (std::size_t k = 0; k < kKindCount; ++k) {
    const std::size_t sec = k < kTCPRouters ? 0 : k < kUDPRouters ? 1 : 2;
    Section* s = sections[sec];
    if (s == nullptr) continue;
    const std::string_view kind = kKinds[k].kind;
    ObjectMap& objects = kind == "routers"       ? s->routers
                         : kind == "services"    ? s->services
                         : kind == "middlewares" ? s->middlewares
                                                 : s->transports;
    if (auto st = AddPieces(out[k], kKinds[k], objects, ctx); !st) return Fail(st.error());
  }
  return out;
}

// The YAML of a file from its objects, each kind's in the file's order, appended to `out` as
// the objects' own texts (which must outlive it) between the lines that head them.
void AppendDoc(PieceText& out, const KindRefs& kinds) {
  std::string_view section;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    const KindPlace& place = kKinds[k];
    if (kinds[k].empty()) continue;
    if (place.section == "tcp" && kinds[kTCPRouters].empty()) continue;
    if (place.section == "udp" && kinds[kUDPRouters].empty()) continue;
    if (place.section != section) {
      section = place.section;
      out.Add(place.section_head);
    }
    out.Add(place.kind_head);
    bool after_body = false;
    for (const Run& run : kinds[k]) AppendRun(out, after_body, run);
  }
}

KindRefs RefsOf(const KindPieces& pieces) {
  KindRefs out;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    for (const Piece& p : pieces[k]) out[k].push_back(RunOf(p));
  }
  return out;
}

std::vector<Block> ActiveBlocks(const std::vector<Block>& blocks, TimePoint now) {
  std::vector<Block> out;
  std::unordered_set<std::string> seen;
  for (const Block& b : blocks) {
    if (b.Expired(now) || b.CIDR.empty()) continue;
    // The range goes into the proxy's rule text: only a blockable range, in its canonical form, is
    // written (a stored text with a back-quote, or a range wider than a block may be, is left out).
    auto canonical = NormalizeBlockCIDR(b.CIDR);
    if (!canonical || !seen.insert(*canonical).second) continue;
    out.push_back(b);
    out.back().CIDR = std::move(*canonical);
  }
  std::ranges::stable_sort(out, [](const Block& a, const Block& b) { return a.CIDR < b.CIDR; });
  if (out.size() > kMaxBlocks) out.resize(kMaxBlocks);
  return out;
}

Result<std::string> RenderBlocks(const std::vector<Block>& active, bool tcp_routes) {
  const std::vector<std::string> none;
  RenderCtx ctx{.shadowed = none};
  Doc doc;
  std::vector<std::string> clauses;
  for (const Block& b : active) clauses.push_back(fmt::format("ClientIP(`{}`)", b.CIDR));
  std::string client = Join(clauses, " || ");
  doc.http.middlewares.emplace(
      "kd-blocked",
      MiddlewareNode("ipAllowList",
                     Node::Map().Set("sourceRange", Node::Texts({"255.255.255.255/32"}))));
  ctx.Note("http.middlewares/kd-blocked",
           "blocklist — an allow list nothing matches: every blocked client gets 403");
  Node servers = Node::Seq();
  servers.Push(Node::Map().Set("url", Node::Text("http://127.0.0.1:9")));
  doc.http.services.emplace("kd-blackhole", Service(LoadBalancer(std::move(servers))));
  ctx.Note("http.services/kd-blackhole", "blocklist — placeholder upstream, never dialed");
  doc.http.routers.emplace("kd-blocklist-http", Router(client, "kd-blackhole", {"web"},
                                                       {"kd-blocked"}, kBlocklistPriority));
  ctx.Note("http.routers/kd-blocklist-http",
           "blocklist — catches blocked client IPs on :80 before any route");
  doc.http.routers.emplace("kd-blocklist-https",
                           Router(client, "kd-blackhole", {"websecure"}, {"kd-blocked"},
                                  kBlocklistPriority, Node::Map()));
  ctx.Note("http.routers/kd-blocklist-https", "blocklist — same on :443");
  if (tcp_routes) {
    doc.tcp.emplace();
    doc.tcp->services.emplace("kd-blackhole",
                              Service(LoadBalancer(AddressServers({"127.0.0.1:9"}))));
    Node router = Node::Map();
    router.Set("rule", Node::Text("HostSNI(`*`) && (" + client + ")"));
    router.Set("service", Node::Text("kd-blackhole"));
    router.Set("entryPoints", Node::Texts({"websecure"}));
    router.Set("priority", Node::Int(kBlocklistPriority));
    router.Set("tls", Node::Map().Set("passthrough", Node::Bool(true)));
    doc.tcp->routers.emplace("kd-blocklist", std::move(router));
    ctx.Note("tcp.routers/kd-blocklist",
             "blocklist — TLS passthrough connections from blocked IPs are reset (no 403 possible "
             "on raw TLS)");
  }
  auto pieces = PiecesOf(doc, ctx);
  if (!pieces) return Fail(pieces.error());
  return "# Generated by keldra (gateway) — do NOT edit by hand; changes are overwritten.\n"
         "# Blocked clients — every listed IP/CIDR gets 403 above every route (Gateway → Blocked "
         "clients).\n" +
         BlockIndex(active) + BlocksDoc(*pieces);
}

}  // namespace keldra::gateway::files::rendering
