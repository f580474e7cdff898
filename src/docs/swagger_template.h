#pragma once

#include <string_view>

namespace keldra::docs {

// The OpenAPI 2.0 template of this server's API, with the placeholders Spec::ReadDoc fills.
std::string_view SwaggerTemplate();

}  // namespace keldra::docs
