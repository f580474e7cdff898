#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/control/contacts.h"
#include "cluster/raft/node_key.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::cluster::raft::control {

// A move takes the member out of the configuration and puts it back at its new address: each
// change commits only with a majority of the voters other than the mover. The voters of
// `members` (besides the mover) that do not answer when too few answer for that majority; empty
// when enough answer.
std::vector<std::string> VotersBlockingMove(
    const std::vector<Peer>& members, std::string_view mover,
    const std::function<bool(const std::string& id)>& answers);
// The refusal of a removal of `removed` that `blockers` keep from committing, naming them.
std::string BlockedRemovalMessage(std::string_view removed,
                                  const std::vector<std::string>& blockers);
// The code of an answer to a removal that failed after it was proposed: it may still be made.
inline constexpr std::string_view kCodeRemovalUnconfirmed = "removal_unconfirmed";
// Whether the leader's judgement counts a member as answering: it heard from it lately. A
// member it has not judged does not answer.
std::function<bool(const std::string& id)> AnsweringPer(const std::vector<Contact>& contacts);
// The other nodes of `cluster_id` in the catalog that published a URL, in the catalog's order
// (node ids ascending) with the node named `first` ahead.
Result<std::vector<PeerAdvertise>> OtherNodes(const Context& ctx, db::Database& db,
                                              const std::string& cluster_id,
                                              const std::string& self, const std::string& first);
// A request from `from` to `peer`: bound to that node when it takes bound requests.
SignedRoute RouteTo(const PeerAdvertise& peer, const std::string& from,
                    const NodeKey* key = nullptr);
// Asks the other nodes of the catalog, the node named `leader` first, for the leader's view
// until the leader answers (the others answer that they do not lead); each request is bound to
// the node asked when that node takes bound ones. The error names each node's answer.
Result<LeaderView> AskLeaderView(const Context& ctx, db::Database* db, const std::string& secret,
                                 const std::string& cluster_id, const std::string& self,
                                 const std::string& leader,
                                 const httpclient::TrustSource& trust = {},
                                 const NodeKey* key = nullptr);

// The membership in one line: "a (voter at 10.0.0.1:7000), b (nonvoter at 10.0.0.2:7000)".
std::string DescribeMembership(const std::vector<Peer>& members);
// How `node` stands in `members` after it went back to `addr`: empty when it is listed there at
// that address, else what the membership says of it.
std::string NotListedAt(const std::vector<Peer>& members, std::string_view node,
                        std::string_view addr);

// The sentence that answers a move undone on this node because of `why`, once the membership
// was read back: the leader's view, or why none could be read (with this node's own copy of the
// membership, `own`). When the view lists `node` at `addr`, that it is back there (`listed` is
// set); otherwise what the membership says and what the administrator can do.
std::string UndoneMoveMessage(std::string_view why, std::string_view node, std::string_view addr,
                              const Result<LeaderView>& read, const std::vector<Peer>& own,
                              bool* listed);

}  // namespace keldra::cluster::raft::control
