#pragma once

#include <span>
#include <vector>

#include "cluster/hosts/repository.h"
#include "module/entry.h"

namespace keldra::app::modules {

// The subsystems built from the basics and what the ones before them provide, in build order,
// before the modules the composition root still names one by one.
std::span<const module::Entry> Listed();

// The tables a database switch carries: what each listed subsystem declares, in list order, so
// that a table follows those its rows refer to.
std::vector<module::CarriedTable> CarriedTables();

// Every table whose rows belong to a host: what each listed subsystem declares, in list order
// (the metric kinds' first).
cluster::hosts::HostOwnedList HostOwnedTables();

}  // namespace keldra::app::modules
