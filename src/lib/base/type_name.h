#pragma once

#include <string>
#include <typeinfo>

namespace keldra {

// A C++ type's name as its source spells it ("keldra::app::hosts::Module"), for messages that
// name a type; the compiler's own form where it cannot be read back.
std::string TypeName(const std::type_info& type);

}  // namespace keldra
