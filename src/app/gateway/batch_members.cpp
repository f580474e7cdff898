/*
 * Connects the gateway's certificate store replica to the cluster's metric batches. On the way
 * out, the replica's sealed copy and digest become two text members; on the way in, both go to the
 * replica's Store, once the batch has passed the checks on its origin.
 */
#include "app/gateway/batch_members.h"

#include <string>

#include "app/gateway/internal.h"
#include "gateway/engine/acme_replica.h"
#include "gateway/engine/materializer.h"

namespace keldra::app::gateway {

namespace {

namespace metricstream = cluster::metricstream;

constexpr std::string_view kStore = "gateway_acme";
constexpr std::string_view kDigest = "gateway_acme_hash";

}  // namespace

metricstream::MemberSet BatchMembers(Module& gateway) {
  return {.name = "gateway",
          .members = {{.key = std::string(kStore), .place = 400, .text = true},
                      {.key = std::string(kDigest), .place = 410, .text = true}},
          // Only the gateway node sends its certificate store; every other node keeps it.
          .fill =
              [&gateway](const Context&, Clock::TimePoint now,
                         metricstream::MetricBatchPayload& batch) {
                // The replica is told whether this node is the gateway node at this moment. Sealed
                // copy and digest are set separately, so a batch may carry either one alone.
                auto [sealed, digest] =
                    gateway.ACME().Outgoing(gateway.Materializer().Status().IsGatewayNode, now);
                if (!sealed.empty()) batch.SetMember(kStore, std::move(sealed));
                if (!digest.empty()) batch.SetMember(kDigest, std::move(digest));
              },
          // The certificate store is this cluster's own business.
          .take =
              [&gateway](const Context&, const metricstream::Arrival& arrival) {
                const std::string_view sealed = arrival.batch.Member(kStore);
                // A batch that brings a digest but no sealed copy ends here as well.
                if (!arrival.own_cluster || arrival.host == 0 || sealed.empty()) return;
                gateway.ACME().Store(sealed, arrival.batch.Member(kDigest));
              }};
}

}  // namespace keldra::app::gateway
