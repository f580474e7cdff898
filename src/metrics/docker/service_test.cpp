#include "metrics/docker/service.h"

#include <gtest/gtest.h>

namespace keldra::metrics::docker {
namespace {}  // namespace
}  // namespace keldra::metrics::docker
