/*
 * Narrows the controller's status to one unit, judges from it how far a request got, and converts
 * the unit map to and from JSON. The lookups match units by their exact key, and an absent unit
 * counts as still pending.
 */
#include "deploy/state/controller_status.h"

#include <fmt/format.h>

#include "lib/record/json.h"

namespace keldra::deploy {

ControllerStatus ControllerStatus::UnitView(std::string_view unit) const {
  auto it = services.find(std::string(unit));
  if (it == services.end()) return *this;
  const ServiceStatus& s = it->second;
  ControllerStatus view{.generation = generation,
                        .phase = s.phase,
                        .message = s.message,
                        .error = s.error,
                        .updated_at = s.updated_at};
  // With message "pulling" and 3 attempts this reads "pulling (attempt 3, retrying)".
  if (s.attempts > 0)
    view.message = fmt::format("{} (attempt {}, retrying)", s.message, s.attempts);
  return view;
}

RequestOutcome OutcomeOf(const ControllerStatus& status, std::string_view unit,
                         long long generation) {
  auto it = status.services.find(std::string(unit));
  if (it == status.services.end()) return RequestOutcome::kPending;
  const ServiceStatus& s = it->second;
  // A later generation covers earlier ones: applied 6 answers a request for 5. The phase must
  // agree too, so 6 under "applying" is still pending.
  if (s.phase == kPhaseApplied && s.applied_generation >= generation) {
    return RequestOutcome::kApplied;
  }
  if (s.phase == kPhaseError && s.failed_generation >= generation) return RequestOutcome::kFailed;
  return RequestOutcome::kPending;
}

nlohmann::ordered_json ServiceMapCodec::Json(const ServiceMap& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [unit, status] : m) j[unit] = record::ToJson(status);
  return j;
}

void ServiceMapCodec::Append(std::string& out, const ServiceMap& m) {
  // Bytes that are not UTF-8 become U+FFFD; the default handler would throw.
  out += Json(m).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

template <typename J>
void ReadMap(const J& j, ServiceMap& out) {
  if (!j.is_object()) {
    throw nlohmann::detail::type_error::create(
        302, nlohmann::detail::concat("type must be object, but is ", j.type_name()), &j);
  }
  // Filled aside, so that an entry that throws leaves `out` as it was.
  ServiceMap m;
  for (const auto& [unit, value] : j.items()) record::FromJson(value, m[unit]);
  out = std::move(m);
}

}  // namespace

void ServiceMapCodec::Get(const nlohmann::ordered_json& j, ServiceMap& out, std::string_view) {
  ReadMap(j, out);
}
void ServiceMapCodec::Get(const nlohmann::json& j, ServiceMap& out, std::string_view) {
  ReadMap(j, out);
}

}  // namespace keldra::deploy
