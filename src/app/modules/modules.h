#pragma once

#include <span>

#include "module/module.h"

namespace keldra::app::modules {

// The subsystems built from the basics alone, in build order, after the modules the composition
// root names one by one.
std::span<const module::Entry> Listed();

}  // namespace keldra::app::modules
