/*
 * Joins the members of all sets into one list for BatchFormat, which sorts them by place.
 */
#include "cluster/metricstream/members.h"

namespace keldra::cluster::metricstream {

BatchFormat FormatOf(std::span<const MemberSet> sets) {
  std::vector<BatchMember> members;
  for (const MemberSet& set : sets)
    members.insert(members.end(), set.members.begin(), set.members.end());
  return BatchFormat(std::move(members));
}

}  // namespace keldra::cluster::metricstream
