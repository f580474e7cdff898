/*
 * Turns a metric batch into one JSON object and back. Encode joins text by hand instead of
 * building a JSON tree, so that members already held as JSON go out byte for byte. Decode parses
 * the object to check types, then scans the same text again to cut out those members' original
 * bytes. Both take their keys from the metric-kind registry and from the format's members, sorted
 * by place at construction; for these an empty text stands for an absent member.
 */
#include "cluster/metricstream/batch.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "lib/base/timefmt.h"
#include "lib/record/json.h"
#include "metrics/registry/registry.h"

namespace keldra::cluster::metricstream {

namespace {

using Json = nlohmann::json;

void AppendString(std::string& out, std::string_view key, std::string_view value) {
  out += Json(key).dump();
  out += ':';
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would throw
  // and lose the whole batch over one odd host name.
  out += Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ',';
}

// The raw text is not checked: it must already be one valid JSON value, or the whole object
// becomes unreadable.
void AppendRaw(std::string& out, std::string_view key, std::string_view raw) {
  out += Json(key).dump();
  out += ':';
  out += raw;
  out += ',';
}

Result<std::string> StringMember(const Json& j, std::string_view key) {
  auto it = j.find(key);
  // Absent and null both read as an empty string, so callers that need the member test for empty
  // themselves.
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("json member \"{}\" is not a string", key);
  return it->get<std::string>();
}

// The exact text of each top-level member's value of a JSON object already known to be valid, so
// that raw members are relayed as received rather than re-encoded.
std::map<std::string_view, std::string_view> TopLevelValues(std::string_view text) {
  // Keys and values are views into the given text, which must outlive the map.
  std::map<std::string_view, std::string_view> out;
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  auto skip_string = [&] {  // at the opening quote
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (text[i] == '\\') ++i;
    }
    ++i;
  };
  skip_ws();
  if (i >= text.size() || text[i] != '{') return out;
  ++i;
  while (true) {
    skip_ws();
    if (i >= text.size() || text[i] != '"') return out;
    const std::size_t key_start = i + 1;
    skip_string();
    // Keys with escapes are compared as written; none of ours has one.
    std::string_view key = text.substr(key_start, i - 1 - key_start);
    skip_ws();
    ++i;  // ':'
    skip_ws();
    const std::size_t value_start = i;
    int depth = 0;
    // Finds the end of the value by counting brackets. In {"a":[1,2],"b":3} the comma inside the
    // list is passed at depth 1 and the closing bracket returns to 0, giving [1,2]; the value 3
    // ends at the object's own brace.
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        // Strings are skipped whole, so brackets and commas inside them do not count; at depth 0
        // the string was the value itself.
        skip_string();
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) break;  // the object's own end
        --depth;
        ++i;
        if (depth == 0) break;
        continue;
      }
      // Only numbers, true, false and null get here at depth 0 with a separator, which is the one
      // sign of their end.
      if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) break;
      ++i;
    }
    out.emplace(key, text.substr(value_start, i - value_start));
    skip_ws();
    if (i >= text.size() || text[i] != ',') return out;
    ++i;
  }
}

// The value of a key in a list of (key, value) pairs; empty when absent.
std::string_view Lookup(const std::vector<std::pair<std::string, std::string>>& members,
                        std::string_view key) {
  for (const auto& [k, value] : members) {
    if (k == key) return value;
  }
  return {};
}

void Assign(std::vector<std::pair<std::string, std::string>>& members, std::string_view key,
            std::string value) {
  for (auto& [k, v] : members) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  members.emplace_back(key, std::move(value));
}

}  // namespace

// The view points into the payload's own string, so it must not be used after the kinds are
// changed.
std::string_view MetricBatchPayload::Kind(std::string_view key) const { return Lookup(Kinds, key); }

void MetricBatchPayload::SetKind(std::string_view key, std::string json) {
  Assign(Kinds, key, std::move(json));
}

std::string_view MetricBatchPayload::Member(std::string_view key) const {
  return Lookup(Members, key);
}

void MetricBatchPayload::SetMember(std::string_view key, std::string value) {
  Assign(Members, key, std::move(value));
}

BatchFormat::BatchFormat(std::vector<BatchMember> members) : members_(std::move(members)) {
  // Encode relies on this order to slot in the node alert; members of equal place keep the order
  // they were declared in.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const BatchMember& a, const BatchMember& b) { return a.place < b.place; });
}

std::string BatchFormat::Encode(const MetricBatchPayload& b) const {
  std::string out = "{";
  AppendString(out, "host_mac", b.HostMAC);
  if (!b.HostName.empty()) AppendString(out, "host_name", b.HostName);
  if (!b.HostExternalID.empty()) AppendString(out, "host_external_id", b.HostExternalID);
  if (!b.DashboardURL.empty()) AppendString(out, "dashboard_url", b.DashboardURL);
  AppendString(out, "ts", FormatRFC3339(b.Timestamp));
  for (const auto& m : metrics::registry::BatchMembers()) {
    const std::string_view raw = b.Kind(m.key);
    if (!raw.empty()) AppendRaw(out, m.key, raw);
  }
  // Set even when there is no alert, so that the alert's turn comes once and is not tried again
  // for later members.
  bool alert_written = false;
  auto write_alert = [&] {
    if (b.NodeAlert) AppendRaw(out, "node_alert", hosts::ToJson(*b.NodeAlert).dump());
    alert_written = true;
  };
  for (const BatchMember& m : members_) {
    // The alert goes before the first member placed above 300: with places 100, 300 and 400 it
    // lands between the last two.
    if (!alert_written && m.place > kNodeAlertPlace) write_alert();
    const std::string_view value = b.Member(m.key);
    if (value.empty()) continue;
    if (m.text) {
      AppendString(out, m.key, value);
    } else {
      AppendRaw(out, m.key, value);
    }
  }
  // No member had a place above the alert's, so it goes last.
  if (!alert_written) write_alert();
  // Each append leaves a trailing comma, and the host and time are written unconditionally, so the
  // last character is a comma that the closing brace can replace.
  out.back() = '}';
  return out;
}

Result<MetricBatchPayload> BatchFormat::Decode(std::string_view json) const {
  // With exceptions off, a syntax error comes back as a discarded value.
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return Failf("invalid JSON");
  if (!j.is_object()) return Failf("not a JSON object");
  MetricBatchPayload b;
  struct Text {
    std::string_view key;
    std::string MetricBatchPayload::*member;
  };
  static constexpr Text kTexts[] = {
      {"host_mac", &MetricBatchPayload::HostMAC},
      {"host_name", &MetricBatchPayload::HostName},
      {"host_external_id", &MetricBatchPayload::HostExternalID},
      {"dashboard_url", &MetricBatchPayload::DashboardURL},
  };
  for (const auto& t : kTexts) {
    auto v = StringMember(j, t.key);
    if (!v) return Fail(v.error());
    b.*(t.member) = std::move(*v);
  }
  for (const BatchMember& m : members_) {
    if (!m.text) continue;
    auto v = StringMember(j, m.key);
    if (!v) return Fail(v.error());
    if (!v->empty()) b.SetMember(m.key, std::move(*v));
  }
  // Tested after the loop, so an absent, null or empty "host_mac" is refused alike.
  if (b.HostMAC.empty()) return Failf("json member \"host_mac\" is missing");
  auto ts = StringMember(j, "ts");
  if (!ts) return Fail(ts.error());
  if (ts->empty()) return Failf("json member \"ts\" is missing");
  auto at = ParseRFC3339(*ts);
  if (!at) return Failf("json member \"ts\": {}", at.error().Message());
  b.Timestamp = *at;
  const auto values = TopLevelValues(json);
  // The member's text as the sender wrote it; nothing when absent or null.
  auto raw_member = [&](std::string_view key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    auto raw = values.find(key);
    // The scan knows keys as written, so one the sender spelled with escapes is missing there
    // though the parser found it; its value is then re-encoded.
    return raw != values.end() ? std::string(raw->second)
                               : it->dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  b.Kinds.reserve(metrics::registry::BatchMembers().size());
  for (const auto& m : metrics::registry::BatchMembers()) {
    if (auto raw = raw_member(m.key)) b.Kinds.emplace_back(m.key, std::move(*raw));
  }
  for (const BatchMember& m : members_) {
    if (m.text) continue;
    auto raw = raw_member(m.key);
    if (!raw) continue;
    if (m.check) {
      // The lookup cannot throw: raw_member has just found the key.
      if (auto st = m.check(j.at(m.key)); !st) return Fail(st.error());
    }
    b.SetMember(m.key, std::move(*raw));
  }
  // Reading the alert's fields may throw on a wrong type; that becomes a refusal of the batch
  // instead of leaving Decode.
  try {
    if (auto it = j.find("node_alert"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return Failf("json member \"node_alert\" is not an object");
      hosts::NodeAlert alert;
      record::FromJson(*it, alert);
      b.NodeAlert = std::move(alert);
    }
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
  return b;
}

}  // namespace keldra::cluster::metricstream
