#include "gateway/files/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <ctime>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "gateway/files/rendering.h"
#include "gateway/model/cidr.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"
#include "lib/yaml/emitter.h"

namespace keldra::gateway::files {

namespace rendering {

namespace {

// ---- one route ----------------------------------------------------------------------------

// One route as a render meets it, and what it wrote the last time: kept while neither the route
// nor anything else its text is made of changes.
struct RouteSlot {
  const Route* row = nullptr;
  // Taken from the row once.
  bool derived = false;
  std::string sort_key;
  std::vector<std::string> hostnames;
  bool wildcard = false;
  // What its text was made of besides the row.
  bool rendered = false;
  std::string target_host;
  std::vector<std::string> shadowed;
  bool managed = false;
  bool acme = false;
  // What it wrote: its line in the index (for the label width it was padded to) and its objects.
  std::string label;
  std::size_t label_chars = 0;
  std::string index_rest;
  std::size_t index_width = std::string::npos;
  std::string index_line;
  bool skipped = false;
  // Its objects of each kind as one run. A route of the id "acme" keeps its HTTP routers one by
  // one too: the ACME challenge router may have to stand among them.
  std::array<Piece, kKindCount> runs;
  std::vector<Piece> acme_routers;
};

void Derive(RouteSlot& s) {
  if (s.derived) return;
  s.sort_key = SortDomainKey(s.row->Domain);
  s.hostnames = s.row->Hostnames();
  s.wildcard = std::ranges::any_of(s.hostnames, [](const auto& h) { return h.starts_with("*."); });
  s.derived = true;
}

// Renders one route's line and objects; `target_host` is the host the proxy dials.
Status RenderSlot(RouteSlot& s, const std::string& target_host, std::vector<std::string> shadowed,
                  const Config& config) {
  s.rendered = false;
  Route local;
  const Route* route = s.row;
  if (target_host != route->TargetHost) {
    local = *route;
    local.TargetHost = target_host;
    route = &local;
  }
  const Route& r = *route;
  s.target_host = target_host;
  s.shadowed = std::move(shadowed);
  s.managed = Managed(config);
  s.acme = config.ACMEEnabled;
  s.label = Label(r);
  s.label_chars = Chars(s.label);
  s.index_rest = IndexRest(r);
  s.index_width = std::string::npos;
  s.skipped = false;
  s.runs = {};
  s.acme_routers.clear();
  if (r.Enabled && !r.RouteID.empty()) {
    Doc doc;
    RenderCtx ctx{.shadowed = s.shadowed};
    const std::string name = "kd-" + r.RouteID;
    const std::string& label = s.label;
    if (r.IsStream()) {
      if (!r.TargetHost.empty() && r.TargetPort > 0 && r.ListenPort > 0 && Writable(r)) {
        RenderStream(doc, ctx, name, label, r);
      } else {
        s.skipped = true;
      }
    } else if (r.IsRedirect()) {
      if (!r.Domain.empty() && !strings::Trim(r.RedirectURL).empty() && RedirectWritable(r)) {
        RenderRedirect(doc, ctx, name, label, r, config);
      } else {
        s.skipped = true;
      }
    } else if (!r.Domain.empty() && !r.TargetHost.empty() && r.TargetPort > 0 && Writable(r)) {
      if (r.IsPassthrough()) {
        RenderPassthrough(doc, ctx, name, label, r, config);
      } else {
        RenderHTTP(doc, ctx, name, label, r, config);
      }
    } else {
      s.skipped = true;
    }
    auto pieces = PiecesOf(doc, ctx);
    if (!pieces) return Fail(pieces.error());
    for (std::size_t k = 0; k < kKindCount; ++k) s.runs[k] = JoinedRun((*pieces)[k]);
    if (r.RouteID == "acme") s.acme_routers = std::move((*pieces)[kHTTPRouters]);
  }
  s.rendered = true;
  return Ok();
}

// The routes file's objects, kind by kind in the file's order, into `out`: the routes' in the
// order of the routes, and the challenge router among them where its name ranks it (with a route
// of the id "acme", else last).
void RouteObjects(KindRefs& out, const std::vector<RouteSlot*>& sorted, const Piece* challenge,
                  std::int64_t challenge_rank) {
  for (std::size_t k = 0; k < kKindCount; ++k) {
    out[k].clear();
    out[k].reserve(sorted.size() + 1);
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t k = 0; k < kKindCount; ++k) {
      if (k == kHTTPRouters && challenge != nullptr &&
          static_cast<std::int64_t>(i) == challenge_rank) {
        const std::vector<Piece>& pieces = sorted[i]->acme_routers;
        auto at =
            std::ranges::find_if(pieces, [&](const Piece& p) { return challenge->name < p.name; });
        for (auto it = pieces.begin(); it != at; ++it) out[k].push_back(RunOf(*it));
        out[k].push_back(RunOf(*challenge));
        for (auto it = at; it != pieces.end(); ++it) out[k].push_back(RunOf(*it));
        continue;
      }
      const Piece& run = sorted[i]->runs[k];
      if (!run.text.empty()) out[k].push_back(RunOf(run));
    }
  }
  if (challenge != nullptr && challenge_rank == kUnranked) {
    out[kHTTPRouters].push_back(RunOf(*challenge));
  }
}

// The routes a file lists, in its order: by domain as InFileOrder's key sorts it, path prefix
// and id.
std::vector<RouteSlot*> InFileOrder(const std::vector<RouteSlot*>& slots) {
  std::vector<RouteSlot*> list;
  for (RouteSlot* s : slots) {
    Derive(*s);
    if (s->row->ExposesGateway()) list.push_back(s);
  }
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const Route& ra = *list[a]->row;
    const Route& rb = *list[b]->row;
    if (ra.Domain != rb.Domain) {
      if (list[a]->sort_key != list[b]->sort_key) return list[a]->sort_key < list[b]->sort_key;
      return ra.Domain < rb.Domain;
    }
    if (ra.PathPrefix != rb.PathPrefix) return ra.PathPrefix < rb.PathPrefix;
    if (ra.RouteID != rb.RouteID) return ra.RouteID < rb.RouteID;
    return a < b;
  });
  std::vector<RouteSlot*> sorted;
  sorted.reserve(list.size());
  for (std::size_t i : order) sorted.push_back(list[i]);
  return sorted;
}

// The index of the routes file, appended to `out`: one line per route, labels padded to
// `width`.
void AppendIndex(PieceText& out, const std::vector<RouteSlot*>& sorted, std::size_t width,
                 std::size_t active_blocks) {
  out.Own("#\n" + fmt::format("# Routes ({}):\n", sorted.size()));
  for (RouteSlot* s : sorted) {
    if (s->index_width != width) {
      s->index_line = NoBreaks("#   " + PadRight(s->label, width) + s->index_rest) + "\n";
      s->index_width = width;
    }
    out.Add(s->index_line);
  }
  if (active_blocks > 0) {
    out.Own(fmt::format("# Blocked clients: {} → {}\n", active_blocks, kBlocksFile));
  }
  out.Add("#\n");
}

// What a render puts the routes file together in: the text, which points into the slots and the
// challenge router's object, and the objects kind by kind. A table keeps it from one render to
// the next, so that the room these take for thousands of routes is not mapped afresh each time.
struct RenderRoom {
  std::optional<Piece> challenge;
  KindRefs objects;
  PieceText text;
};

// Renders both files from the routes a file lists, in its order (InFileOrder), of which those
// not rendered since they last changed are rendered now, the others' objects taken as they are.
Result<TableFiles> RenderSlots(const std::vector<RouteSlot*>& sorted,
                               const std::vector<Block>& blocks, const Config& config,
                               TimePoint now, const TargetOverride& target, RenderRoom& room) {
  std::int64_t challenge_rank = kUnranked;
  // The domains wildcards stand for: only names directly under one can be given way to.
  std::unordered_set<std::string_view> wildcard_parents;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    Derive(*sorted[i]);
    const Route& r = *sorted[i]->row;
    if (r.RouteID == "acme") challenge_rank = static_cast<std::int64_t>(i);
    if (!sorted[i]->wildcard || !r.Enabled || r.IsStream()) continue;
    for (const std::string& h : sorted[i]->hostnames) {
      if (h.starts_with("*.")) wildcard_parents.insert(std::string_view(h).substr(2));
    }
  }
  ExplicitNames names;
  std::unordered_set<std::string_view> explicit_seen;
  for (std::size_t i = 0; i < sorted.size() && !wildcard_parents.empty(); ++i) {
    const Route& r = *sorted[i]->row;
    if (!r.Enabled || r.RouteID.empty() || r.IsStream()) continue;
    for (const std::string& h : sorted[i]->hostnames) {
      const std::size_t dot = h.find('.');
      if (h.starts_with("*.") || dot == std::string::npos ||
          !wildcard_parents.contains(std::string_view(h).substr(dot + 1))) {
        continue;
      }
      if (explicit_seen.insert(h).second) names.Add(h);
    }
  }

  std::size_t width = 0;
  std::vector<std::string> skipped;
  for (RouteSlot* s : sorted) {
    const Route& r = *s->row;
    std::optional<std::string> local = target ? target(r) : std::nullopt;
    const std::string& host = local ? *local : r.TargetHost;
    std::vector<std::string> shadowed;
    if (s->wildcard && r.Enabled && !r.IsStream()) shadowed = names.Shadowed(s->hostnames);
    if (!s->rendered || s->target_host != host || s->shadowed != shadowed ||
        s->managed != Managed(config) || s->acme != config.ACMEEnabled) {
      if (auto st = RenderSlot(*s, host, std::move(shadowed), config); !st) return Fail(st.error());
    }
    width = std::max(width, s->label_chars);
    if (s->skipped) skipped.push_back(r.RouteID);
  }
  width = std::min(width, kMaxLabelWidth);

  KindRefs& objects = room.objects;
  std::optional<Piece>& challenge = room.challenge;
  RouteObjects(objects, sorted, nullptr, kUnranked);
  challenge.reset();
  if (Managed(config) && config.ACMEEnabled && !objects[kHTTPRouters].empty()) {
    const std::vector<std::string> none;
    RenderCtx ctx{.shadowed = none};
    Doc doc;
    doc.http.routers.emplace("kd-acme-challenge",
                             Router(kACMEPath, "acme-http@internal", {"web"}, {}, kACMEPriority));
    ctx.Note("http.routers/kd-acme-challenge",
             "ACME HTTP-01 challenges → Traefik's own solver (every host except passthrough ones, "
             "which answer their own)");
    auto pieces = PiecesOf(doc, ctx);
    if (!pieces) return Fail(pieces.error());
    challenge = std::move((*pieces)[kHTTPRouters].front());
    RouteObjects(objects, sorted, &*challenge, challenge_rank);
  }
  std::vector<Block> active = ActiveBlocks(blocks, now);
  const bool tcp_routes = !objects[kTCPRouters].empty();

  TableFiles files;
  files.Skipped = std::move(skipped);
  if (!objects[kHTTPRouters].empty() || tcp_routes || !objects[kUDPRouters].empty()) {
    PieceText& text = room.text;
    text.Clear();
    files.Routes = &text;
    text.Add(
        "# Generated by keldra (gateway) — do NOT edit by hand; changes are overwritten.\n"
        "# Manage routes in the keldra admin panel → Gateway.\n");
    if (Managed(config)) {
      text.Own(fmt::format("# keldra-gateway: http_port={} https_port={}\n",
                           config.HTTPPort == 0 ? 80 : config.HTTPPort,
                           config.HTTPSPort == 0 ? 443 : config.HTTPSPort));
    }
    AppendIndex(text, sorted, width, active.size());
    AppendDoc(text, objects);
  }
  if (!active.empty()) {
    auto text = RenderBlocks(active, tcp_routes);
    if (!text) return Fail(text.error());
    files.Blocks = std::move(*text);
  }
  return files;
}

// Whether two rows render alike: every member compared, but the publishing options and state,
// which no file holds.
bool SameRow(const Route& a, const Route& b) {
  bool same = true;
  record::ForEach(record::FieldsOf<Route>(), [&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr (std::equality_comparable<M>) same = same && a.*(f.member) == b.*(f.member);
  });
  return same;
}

// Whether two rows of the same id stand in the same place of a file, whatever the others are
// (InFileOrder's keys, and whether the file lists them at all).
bool SamePlace(const Route& a, const Route& b) {
  return a.Domain == b.Domain && a.PathPrefix == b.PathPrefix && a.RouteID == b.RouteID &&
         a.ExposesGateway() == b.ExposesGateway();
}

}  // namespace

}  // namespace rendering

Result<Files> RenderFiles(const std::vector<Route>& routes, const std::vector<Block>& blocks,
                          const Config& config, TimePoint now) {
  std::vector<rendering::RouteSlot> slots(routes.size());
  std::vector<rendering::RouteSlot*> refs;
  refs.reserve(routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    slots[i].row = &routes[i];
    refs.push_back(&slots[i]);
  }
  rendering::RenderRoom room;
  auto rendered =
      rendering::RenderSlots(rendering::InFileOrder(refs), blocks, config, now, nullptr, room);
  if (!rendered) return Fail(rendered.error());
  Files files{.Blocks = std::move(rendered->Blocks), .Skipped = std::move(rendered->Skipped)};
  if (rendered->Routes) files.Routes = rendered->Routes->Joined();
  return files;
}

std::string PieceText::Joined() const {
  std::string out;
  out.reserve(size_);
  for (std::string_view p : pieces_) out += p;
  return out;
}

struct RouteTable::Impl {
  struct Held {
    Route row;
    rendering::RouteSlot slot;
  };
  std::map<std::uint64_t, Held> rows;
  rendering::RenderRoom room;
  // The routes the files list, in their order, while no row came, went or moved in it: a
  // change of anything else (a target, say) needs no sort of thousands of routes.
  std::optional<std::vector<rendering::RouteSlot*>> in_file_order;

  void Put(Route row) {
    auto [it, added] = rows.try_emplace(row.ID);
    Held& held = it->second;
    if (!added && rendering::SameRow(held.row, row)) {
      held.row = std::move(row);
      return;
    }
    if (added || !rendering::SamePlace(held.row, row)) in_file_order.reset();
    held.row = std::move(row);
    held.slot = rendering::RouteSlot{};
    held.slot.row = &held.row;
  }

  void Remove(std::uint64_t id) {
    if (rows.erase(id) > 0) in_file_order.reset();
  }

  const std::vector<rendering::RouteSlot*>& InOrder() {
    if (!in_file_order) {
      std::vector<rendering::RouteSlot*> slots;
      slots.reserve(rows.size());
      for (auto& [_, held] : rows) slots.push_back(&held.slot);
      in_file_order = rendering::InFileOrder(slots);
    }
    return *in_file_order;
  }
};

RouteTable::RouteTable() : impl_(std::make_unique<Impl>()) {}
RouteTable::~RouteTable() = default;
RouteTable::RouteTable(RouteTable&&) noexcept = default;
RouteTable& RouteTable::operator=(RouteTable&&) noexcept = default;

void RouteTable::Reset(std::vector<Route> rows) {
  std::unordered_set<std::uint64_t> ids;
  for (const Route& r : rows) ids.insert(r.ID);
  if (std::erase_if(impl_->rows, [&](const auto& entry) { return !ids.contains(entry.first); }) >
      0) {
    impl_->in_file_order.reset();
  }
  for (Route& r : rows) impl_->Put(std::move(r));
}

void RouteTable::Put(Route row) { impl_->Put(std::move(row)); }

void RouteTable::Remove(std::uint64_t id) { impl_->Remove(id); }

const Route* RouteTable::Find(std::uint64_t id) const {
  auto it = impl_->rows.find(id);
  return it == impl_->rows.end() ? nullptr : &it->second.row;
}

std::vector<const Route*> RouteTable::Rows() const {
  std::vector<const Route*> out;
  out.reserve(impl_->rows.size());
  for (const auto& [_, held] : impl_->rows) out.push_back(&held.row);
  return out;
}

Result<TableFiles> RouteTable::Render(const std::vector<Block>& blocks, const Config& config,
                                      TimePoint now, const TargetOverride& target) {
  return rendering::RenderSlots(impl_->InOrder(), blocks, config, now, target, impl_->room);
}

}  // namespace keldra::gateway::files
