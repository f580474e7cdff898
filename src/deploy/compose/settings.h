#pragma once

#include <string>

namespace keldra::deploy {

// What `keldra gen-compose` is told: the image it names (KELDRA_IMAGE as it is, possibly empty,
// which leaves the build's default).
struct GenComposeSettings {
  std::string image;
};

}  // namespace keldra::deploy
