/*
 * Keeps this node's join state as one JSON text in a single database row and answers questions
 * about it. Store::Save encodes the whole JoinState and replaces the row, and Store::Load reads
 * and decodes it. The methods on JoinState tell whether a run is active and track the objects
 * created in the account. Join requests are decoded here too, with the same rules for resources.
 */
#include "netbird/mesh/state.h"

#include <algorithm>
#include <stdexcept>

#include "lib/record/checked.h"
#include "lib/record/json.h"
#include "lib/record/row.h"

namespace keldra::netbird::mesh {

namespace {

// Load's SELECT spells this name out again, so a rename has to cover both.
constexpr std::string_view kTable = "netbird_mesh_state";
// One fixed key means that each save overwrites the previous state.
constexpr std::string_view kRowID = "local";

struct StateRow {
  std::string ID, Data;
  TimePoint UpdatedAt{};
};
constexpr auto Fields(record::Of<StateRow>) {
  return std::tuple{record::F("id", &StateRow::ID, record::kKey | record::kNotNull),
                    record::F("data", &StateRow::Data),
                    record::F("updated_at", &StateRow::UpdatedAt)};
}

// Takes "this-lan", an empty string or an array of strings, and throws on anything else, such as
// 5. It is a template because both JSON types of the library are read.
template <typename J>
void ReadResources(const J& j, ResourcesSpec& out) {
  if (j.is_string()) {
    const auto& s = j.template get_ref<const std::string&>();
    if (s == "this-lan") {
      out = ResourcesSpec{.ThisLAN = true};
      return;
    }
    if (s.empty()) {
      out = {};
      return;
    }
  } else if (j.is_array()) {
    // Filled separately, so a bad item halfway through leaves out untouched.
    ResourcesSpec r;
    for (const auto& item : j) {
      if (!item.is_string()) throw std::invalid_argument(std::string(kResourcesMessage));
      r.IDs.push_back(item.template get<std::string>());
    }
    out = std::move(r);
    return;
  }
  throw std::invalid_argument(std::string(kResourcesMessage));
}

// Turns exceptions from parsing and from field conversion into a failed Result, so callers need no
// try block.
template <typename R>
Result<R> DecodeText(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    R r{};
    record::FromJson(j, r);
    return r;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

nlohmann::ordered_json ResourcesCodec::Json(const ResourcesSpec& r) {
  // ThisLAN wins over listed ids; with neither, the result is an empty array.
  if (r.ThisLAN) return "this-lan";
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (const auto& id : r.IDs) ids.push_back(id);
  return ids;
}
void ResourcesCodec::Append(std::string& out, const ResourcesSpec& r) { out += Json(r).dump(); }
void ResourcesCodec::Get(const nlohmann::json& j, ResourcesSpec& out, std::string_view) {
  ReadResources(j, out);
}
void ResourcesCodec::Get(const nlohmann::ordered_json& j, ResourcesSpec& out, std::string_view) {
  ReadResources(j, out);
}

// Works on a copy, so the state being saved keeps its known peers.
JoinState JoinState::Public() const {
  JoinState copy = *this;
  copy.KnownPeers.clear();
  copy.KnownTaken = false;
  return copy;
}

// An empty step means nothing has started. Any step other than done or failed, "setup_key" for
// example, counts as running.
bool JoinState::Running() const {
  return !Step.empty() && Step != kStepDone && Step != kStepFailed;
}

bool JoinState::Managed() const {
  // Tested first, because a finished leave ends management even if a peer is still recorded. A
  // failed leave does not.
  if (Op == kOpLeave && Step == kStepDone) return false;
  return Agent || find(kKindPeer) != nullptr;
}

// Kind and id together identify an object. Adding it again keeps the first record, so a repeated
// step does no harm to the list.
void JoinState::add(Created c) {
  for (const auto& r : CreatedObjects) {
    if (r.Kind == c.Kind && r.ID == c.ID) return;
  }
  CreatedObjects.push_back(std::move(c));
}

// Returns the first match in order of creation. The pointer goes into CreatedObjects, so do not
// keep it across add or remove.
const Created* JoinState::find(std::string_view kind) const {
  for (const auto& r : CreatedObjects) {
    if (r.Kind == kind) return &r;
  }
  return nullptr;
}

const Created* JoinState::findObj(std::string_view kind, std::string_view name,
                                  std::string_view network) const {
  for (const auto& r : CreatedObjects) {
    if (r.Kind == kind && r.Name == name && r.Network == network) return &r;
  }
  return nullptr;
}

void JoinState::remove(std::string_view kind, std::string_view id) {
  std::erase_if(CreatedObjects, [&](const Created& r) { return r.Kind == kind && r.ID == id; });
}

// Returns copies, so a caller can remove entries from the state while walking the result.
std::vector<Created> JoinState::roleObjects() const {
  std::vector<Created> out;
  for (const auto& r : CreatedObjects) {
    if (r.Kind == kKindNetwork || r.Kind == kKindResource || r.Kind == kKindRouter) {
      out.push_back(r);
    }
  }
  return out;
}

std::string EncodeState(const JoinState& s) {
  std::string out;
  record::AppendJson(out, s);
  return out;
}

Result<JoinState> DecodeState(std::string_view text) { return DecodeText<JoinState>(text); }
Result<JoinRequest> DecodeRequest(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Failf("the body is not valid JSON");
  if (!j.is_object()) return Failf("the body must be a JSON object");
  JoinRequest r;
  // Reports a member of the wrong type as an error instead of throwing.
  if (auto st = record::ReadChecked(j, r); !st) return Fail(st.error());
  return r;
}

db::Table MeshStateTable() {
  return db::Table{
      .name = std::string(kTable),
      .columns = record::Columns<StateRow>(),
      .primary_key = record::PrimaryKey<StateRow>(),
      .indexes = {{.name = "idx_netbird_mesh_state_updated_at", .columns = {"updated_at"}}}};
}

// No row gives an empty optional, meaning nothing was ever saved; a cancelled context, a database
// error or unreadable text gives a failure.
Result<std::optional<JoinState>> Store::Load(const Context& ctx) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto text = db_->With([&](db::Session& session) -> Result<std::optional<std::string>> {
    std::string data;
    soci::indicator ind = soci::i_ok;
    // soci binds to a variable, so the key needs a named string that lives until the query has
    // run.
    std::string id(kRowID);
    session.Sql() << "SELECT data FROM netbird_mesh_state WHERE id = :id", soci::into(data, ind),
        soci::use(id, "id");
    if (!session.Sql().got_data()) return std::nullopt;
    // A NULL column becomes empty text, which is not valid JSON, so Load fails rather than
    // reporting that no state exists.
    if (ind != soci::i_ok) data.clear();
    return data;
  });
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<JoinState>{};
  auto s = DecodeState(**text);
  if (!s) return Fail(s.error());
  return std::optional<JoinState>{std::move(*s)};
}

Status Store::Save(const Context& ctx, const JoinState& s) {
  if (auto st = ctx.Err(); !st) return st;
  StateRow row{std::string(kRowID), EncodeState(s), std::chrono::system_clock::now()};
  return db_->With([&](db::Session& session) -> Status {
    // Built once, on the first save, and reused afterwards.
    static const std::string kUpsert =
        record::UpsertSQL<StateRow>(kTable, record::PrimaryKey<StateRow>());
    record::Write(session, kUpsert, row);
    return Ok();
  });
}

}  // namespace keldra::netbird::mesh
