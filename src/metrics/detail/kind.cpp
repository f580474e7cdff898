#include "metrics/detail/kind.h"

#include "metrics/detail/entities.h"

namespace keldra::metrics::detail {

kind::Descriptor Kind() {
  // Few rows per host, removed with one statement. A merged duplicate's documents are older
  // than row 1's own, which the next collection rewrites anyway: they are dropped, not moved.
  return {.name = "detail",
          .tables = {{.table = Table(),
                      .host_rows = cluster::hosts::HostRows{
                          .purge_in_batches = false,
                          .on_merge = cluster::hosts::HostRows::OnMerge::kDrop}}}};
}

}  // namespace keldra::metrics::detail
