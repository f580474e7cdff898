/*
 * Answers a posted metric batch by running it through checks in a fixed order: size, headers,
 * cluster signature, sender's membership, then inflation, decoding and ingestion. The first
 * failure writes its status and ends the request. The sender's cluster id decides both the secret
 * used and whether the membership check applies. Secrets may be replaced while requests run, so
 * they sit behind a shared mutex.
 */
#include "cluster/metricstream/receiver.h"

#include <charconv>
#include <mutex>

#include "api/httputil/respond.h"
#include "cluster/bridge/signing.h"
#include "lib/base/context.h"

namespace keldra::cluster::metricstream {

namespace {

constexpr auto kIngestBudget = std::chrono::seconds(10);

using api::httputil::WriteError;

}  // namespace

// The secrets in the options are only starting values; from here on the two locked members are the
// ones read.
Receiver::Receiver(ReceiverOptions options)
    : options_(std::move(options)),
      intra_secret_(options_.intra_secret),
      bridge_secret_(options_.bridge_secret) {}

void Receiver::SetBridgeSecret(std::string secret) {
  std::unique_lock lock(mu_);
  bridge_secret_ = std::move(secret);
}

void Receiver::SetIntraSecret(std::string secret) {
  if (secret.empty()) return;
  std::unique_lock lock(mu_);
  intra_secret_ = std::move(secret);
}

// A node that left or was removed keeps the cluster secret: its figures would keep its machine,
// or any machine it names, online here. The secret shows only that the sender was once a
// member; the name it gives, its membership and its own key tell who it is now.
std::string Receiver::RefuseSender(const http::Request& req) const {
  const std::string_view node = req.headers.Get(bridge::kNodeIDHeader);
  if (node.empty()) return "the batch names no sending node";
  if (!options_.standing) return "";
  const raft::SenderStanding standing = options_.standing(node);
  if (!standing.member) return std::string(node) + " is not a member of this cluster";
  // The node's key signs the batch's signature rather than the body, so this relies on Handle
  // having verified that signature first.
  return raft::RefuseNodeSignature(standing.key, node, req.headers.Get(bridge::kSignatureHeader),
                                   req.headers.Get(bridge::kNodeSignatureHeader));
}

void Receiver::Handle(http::Request& req, http::Response& res) {
  const std::string& body = req.body;
  // Checked before anything is computed over it: the signature check costs a pass over the body.
  if (body.size() > kMaxRawBatch) {
    WriteError(res, 413, "read body: request body too large");
    return;
  }
  const std::string_view ts_text = req.headers.Get(bridge::kTimestampHeader);
  std::int64_t ts = 0;
  auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
  // The whole header must be a number: "12x" stops the parse early and is refused.
  if (ts_text.empty() || ec != std::errc() || end != ts_text.data() + ts_text.size()) {
    WriteError(res, 400, "invalid timestamp header");
    return;
  }
  const std::string sender_cluster(req.headers.Get(bridge::kClusterIDHeader));
  if (sender_cluster.empty()) {
    WriteError(res, 400, "missing sender cluster id header");
    return;
  }
  std::string key;
  {
    std::shared_lock lock(mu_);
    // Copied under the lock, so that a change of secret does not wait for the signature check.
    key = sender_cluster == options_.cluster_id ? intra_secret_ : bridge_secret_;
  }
  if (sender_cluster != options_.cluster_id && key.empty()) {
    WriteError(res, 401, "cross-cluster metric stream not enabled");
    return;
  }
  // The signature covers the body as sent, still compressed, so this has to come before inflation.
  if (auto st = bridge::VerifyWithSkew(key, req.headers.Get(bridge::kSignatureHeader), ts,
                                       sender_cluster, body, bridge::kStandardSkew, options_.clock);
      !st) {
    WriteError(res, 401, st.error().Message());
    return;
  }
  if (sender_cluster == options_.cluster_id) {
    if (std::string why = RefuseSender(req); !why.empty()) {
      // The sender looks for this code in a 403 and pauses its posts to this node.
      WriteError(res, 403, kCodeNotAMember, why);
      return;
    }
  }
  auto plain = bridge::GunzipLimited(req.headers.Get("Content-Encoding"), body, kMaxInflatedBatch);
  // A sender that gets a 400 for a gzipped body switches to uncompressed ones.
  if (!plain) {
    WriteError(res, 400, "decompress: " + plain.error().Message());
    return;
  }
  auto batch = options_.format.Decode(*plain);
  if (!batch) {
    WriteError(res, 400, "decode batch: " + batch.error().Message());
    return;
  }
  // An empty origin tells the sink that the batch is from this cluster.
  std::string origin = sender_cluster == options_.cluster_id ? std::string() : sender_cluster;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kIngestBudget);
  if (auto st = options_.ingest.Ingest(ctx, std::move(*batch), std::move(origin)); !st) {
    WriteError(res, 500, "ingest: " + st.error().Message());
    return;
  }
  api::httputil::WriteJSON(res, 200, {{"ok", true}});
}

}  // namespace keldra::cluster::metricstream
