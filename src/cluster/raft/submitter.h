#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cluster/raft/payloads.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::cluster::raft {

// Where a subsystem's writes enter consensus: the replicator of the process implements it, and
// each subsystem submits its own payload records through it (see Submit below).
class Submitter {
 public:
  virtual ~Submitter() = default;
  // Whether writes of replicated state go through here rather than to the local database: true
  // on a member of a cluster, whether or not its layer runs this moment.
  virtual bool Enabled() const = 0;
  // Replicates one command whose payload is the record's JSON. Success on a node in no cluster;
  // refused (kErrLayerPaused, write_gate.h) on a member whose layer is down. Once the entry is
  // committed, what the leader's state machine made of it is its own affair.
  virtual keldra::Status SubmitJSON(const Context& ctx, CommandType code,
                                    const nlohmann::ordered_json& payload) = 0;
  // SubmitJSON, also failing when the leader's state machine could not apply the committed
  // entry: for writes whose callers must not show as saved what the leader could not store.
  virtual keldra::Status SubmitJSONApplied(const Context& ctx, CommandType code,
                                           const nlohmann::ordered_json& payload) {
    return SubmitJSON(ctx, code, payload);
  }
  // Success unless the layer is on and some node lacks the current release (an error whose
  // chain carries kErrMixedVersions).
  virtual keldra::Status RequireRelease(const Context& ctx) const = 0;
};

// The one writer of every payload: the record's JSON as its field table gives it. On a node in no
// cluster nothing is encoded.
template <typename P>
keldra::Status Submit(const Context& ctx, Submitter& to, CommandType code, const P& payload) {
  if (!to.Enabled()) return Ok();
  return to.SubmitJSON(ctx, code, PayloadJson(payload));
}

// Submit, also failing when the leader could not apply the committed entry.
template <typename P>
keldra::Status SubmitApplied(const Context& ctx, Submitter& to, CommandType code,
                             const P& payload) {
  if (!to.Enabled()) return Ok();
  return to.SubmitJSONApplied(ctx, code, PayloadJson(payload));
}

// The failure of a backfill (local rows republished into the log, one submit each) says how far
// it got: "after N rows: …", with N as the error's detail.
inline Error AfterRows(Error err, int count) {
  return Wrap(fmt::format("after {} rows", count), std::move(err)).WithDetail(count);
}

}  // namespace keldra::cluster::raft
