#pragma once

#include <span>
#include <string>
#include "platform/settings/row.h"

namespace keldra::deploy {

// What `keldra gen-compose` is told: the image it names (KELDRA_IMAGE as it is, possibly empty,
// which leaves the build's default).
struct GenComposeSettings {
  std::string image;
};

// The variable of the image, which the deployment controller writes into the stack's .env.
inline constexpr char kImageVariable[] = "KELDRA_IMAGE";
// The variable of the gateway's Traefik image, which the stack's .env may set.
inline constexpr char kTraefikImageVariable[] = "KELDRA_TRAEFIK_IMAGE";

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::deploy
