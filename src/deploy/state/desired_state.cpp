#include "deploy/state/desired_state.h"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "lib/crypto/sha256.h"
#include "lib/record/json.h"

namespace keldra::deploy {

namespace {

using Json = nlohmann::ordered_json;

bool IsKnownMember(const std::string& key) {
  bool known = false;
  record::ForEach(record::FieldsOf<DesiredState>(),
                  [&](const auto& f) { known = known || f.name == key; });
  return known;
}

}  // namespace

std::string StreamPort::EntryPoint() const { return fmt::format("kd-{}-{}", protocol, port); }

bool GatewayProvision::Equal(const GatewayProvision& o) const {
  // The lists compare as lists, so an empty one and an absent one (never distinguished in
  // memory) are the same, while another order is a change.
  return enabled == o.enabled && http_port == o.http_port && https_port == o.https_port &&
         acme_enabled == o.acme_enabled && acme_email == o.acme_email &&
         acme_staging == o.acme_staging && read_timeout_seconds == o.read_timeout_seconds &&
         alias_headers_strategy == o.alias_headers_strategy &&
         encoded_path_policy == o.encoded_path_policy && docker_networks == o.docker_networks &&
         stream_ports == o.stream_ports;
}

Json ToJson(const DesiredState& state) {
  Json j = record::ToJson(state);
  if (state.unknown.is_object()) {
    for (const auto& [key, value] : state.unknown.items()) {
      if (!j.contains(key)) j[key] = value;
    }
  }
  return j;
}

std::string DesiredState::Hash() const { return crypto::Sha256Hex(ToJson(*this).dump()); }

Result<DesiredState> DesiredStateFromJson(const Json& j) {
  if (!j.is_object()) return Failf("the desired state is not a JSON object");
  DesiredState state;
  if (auto it = j.find("generation"); it != j.end() && !it->is_null()) {
    // A generation this release cannot raise (negative, fractional or beyond a 64-bit counter)
    // is refused rather than read as 0, which would move the controller's counter backwards.
    const bool whole = it->is_number_integer() || it->is_number_unsigned();
    if (!whole ||
        (it->is_number_unsigned() &&
         it->get<unsigned long long>() > std::numeric_limits<long long>::max()) ||
        (!it->is_number_unsigned() && it->get<long long>() < 0)) {
      return Failf("the desired state's generation {} is not a counter this server knows",
                   it->dump());
    }
  }
  try {
    record::FromJson(j, state);
  } catch (const std::exception& e) {
    return Failf("the desired state is not a valid record: {}", e.what());
  }
  for (const auto& [key, value] : j.items()) {
    if (!IsKnownMember(key)) state.unknown[key] = value;
  }
  return state;
}

}  // namespace keldra::deploy
