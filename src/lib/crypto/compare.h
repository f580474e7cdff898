#pragma once

#include <string_view>

namespace keldra::crypto {

// Equal length and equal bytes, in time that depends only on the lengths: for comparing secrets
// a caller presents with the expected ones.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace keldra::crypto
