#pragma once

#include <span>

#include "module/module.h"

namespace keldra::app::modules {

// The subsystems built from the basics and what the ones before them provide, in build order,
// before the modules the composition root still names one by one.
std::span<const module::Entry> Listed();

}  // namespace keldra::app::modules
