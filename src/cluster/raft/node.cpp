#include "cluster/raft/node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cluster/raft/applied_index_store.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command.h"
#include "cluster/raft/forward.h"
#include "cluster/raft/forward_client.h"
#include "cluster/raft/handover.h"
#include "cluster/raft/leader_unpublished.h"
#include "lib/base/overload.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"
#include "lib/http/request.h"
#include "lib/raft/addresses.h"
#include "lib/raft/transport_key.h"
#include "platform/envvars/names.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;
namespace engine = keldra::raft;

namespace {

// The leader as a message names it: by its member name, else by its address.
std::string LeaderNamed(engine::Engine* e, const std::string& leader) {
  if (e != nullptr) {
    auto v = e->Read();
    if (v && v->leader_id == leader) {
      const std::string shown =
          LeaderShown({.LeaderID = v->leader_id, .LeaderAddr = v->leader_address});
      if (shown != leader) return shown;
    }
  }
  return fmt::format("{:?}", leader);
}

constexpr auto kDefaultSubmit = 5s;
constexpr auto kMembershipLimit = 10s;
constexpr auto kLookupBudget = 2s;
constexpr auto kProbeFresh = 4s;
constexpr auto kProbeLimit = 1500ms;
constexpr std::string_view kLogIDFile = "log-id";
constexpr std::string_view kPeersPendingFile = "bootstrap-peers-pending";
constexpr auto kPeerRetry = 250ms;
constexpr auto kPeerDial = 500ms;
constexpr auto kForwardRetryPause = 50ms;
// The wait a caller is asked for when a forward got no answer in time.
constexpr auto kForwardRetryHint = 2s;
// A leader whose own state machine has been stalled this long hands its leadership over: it
// would answer no write of its own meanwhile, and a snapshot it sent would lack the entries it
// could not store. Shorter stalls (one failed attempt) move nothing.
constexpr auto kStallHandOver = 2s;
constexpr auto kStallWatchEvery = 500ms;
constexpr auto kStallHandOverAgain = 5s;

// A forward that failed in a way that sending it again (to whichever node leads then) may mend.
const Sentinel kErrRetryForward{"raft: forward may be retried"};
// The leader answered, and refused.
const Sentinel kErrLeaderRefused{"raft: the leader refused the forward"};

// The wait a Retry-After in seconds asks for; 0 for a date or none.
std::chrono::seconds RetryAfterOf(std::string_view text) {
  long long secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size() || secs < 1) return 0s;
  return std::chrono::seconds(std::min(secs, 3600LL));
}

// A plain TCP connection to the address within the limit, closed at once.
bool Dial(const std::string& address, std::chrono::milliseconds limit) {
  auto split = engine::SplitHostPort(address);
  if (!split) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(split->second);
  if (getaddrinfo(split->first.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    int rc = connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace

Result<std::string> EnsureLogID(const std::string& engine_dir) {
  auto path = std::filesystem::path(engine_dir) / kLogIDFile;
  if (std::ifstream in(path); in) {
    std::string id;
    std::getline(in, id);
    if (!id.empty()) return id;
  }
  auto bytes = crypto::RandomBytes(crypto::SystemRandom, 16);
  if (!bytes) return Fail(bytes.error());
  std::string id =
      crypto::HexLower(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << id << "\n";
    if (!out) return Failf("raft: write {:?}", tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Failf("raft: write {:?}: {}", path.string(), ec.message());
  return id;
}

Node::Node(log::Logger logger, RaftConfig cfg, std::shared_ptr<FSM> fsm, db::Database* db)
    : logger_(std::move(logger)), cfg_(std::move(cfg)), fsm_(std::move(fsm)), db_(db) {}

Node::~Node() { (void)Close(); }

engine::Engine* Node::Engine() const { return started_.load() ? engine_.get() : nullptr; }

Result<std::string> Node::PrepareDataDir() {
  for (auto [value, variable] : {std::pair{&cfg_.NodeID, platform::envvars::kRaftNodeID},
                                 std::pair{&cfg_.BindAddr, platform::envvars::kRaftBindAddr}}) {
    if (value->empty()) {
      return Failf("raft: {} is required when {}=true", variable, platform::envvars::kRaftEnabled);
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(cfg_.DataDir, ec);
  if (ec) {
    return Failf("raft: create data dir {:?} (cwd {:?}): {}", cfg_.DataDir,
                 std::filesystem::current_path().string(), ec.message());
  }
  std::string dir = (std::filesystem::path(cfg_.DataDir) / kEngineDir).string();
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("raft: create log store dir {:?}: {}", dir, ec.message());
  std::filesystem::permissions(cfg_.DataDir, std::filesystem::perms(0755),
                               std::filesystem::perm_options::replace, ec);

  auto log_id = EnsureLogID(dir);
  if (!log_id) return Fail(Wrap("raft: open log store", log_id.error()));
  if (auto* db = db_.load()) {
    fsm_->SetAppliedIndexStore(std::make_shared<SQLAppliedIndexStore>(db), *log_id);
  }
  return dir;
}

Result<std::string> Node::TransportKey() {
  // The key that peers must hold: made here when this node starts a cluster, received in the
  // join reply otherwise, or given to every node in its settings. Without it the node opens no
  // consensus port at all. A key already in the directory stays: a wipe or a join replaced it
  // on purpose.
  if (!cfg_.TransportKey.empty() && !engine::LoadTransportKey(cfg_.DataDir)) {
    auto given = engine::DecodeTransportKey(cfg_.TransportKey);
    if (!given) return Fail(Wrap("raft: the configured cluster transport key", given.error()));
    if (auto st = engine::InstallTransportKey(cfg_.DataDir, *given); !st) {
      return Fail(Wrap("raft: store the configured cluster transport key", st.error()));
    }
  }
  auto key = cfg_.Bootstrap ? engine::EnsureTransportKey(cfg_.DataDir)
                            : engine::LoadTransportKey(cfg_.DataDir);
  if (key) return key;
  if (key.error().Is(engine::kErrNoTransportKey)) {
    return Fail(WrapAs(engine::kErrNoTransportKey,
                       fmt::format("raft: no cluster transport key in {:?}; a node that does "
                                   "not bootstrap must join through a member first or be given "
                                   "the cluster's key in {}",
                                   cfg_.DataDir, platform::envvars::kRaftTransportKey),
                       key.error()));
  }
  return Fail(Wrap("raft: read cluster transport key", key.error()));
}

keldra::Status Node::BootstrapIfAsked(const std::string& advertise,
                                      const std::string& peers_marker) {
  if (!cfg_.Bootstrap) return Ok();
  // Only this node writes a first configuration, naming itself alone: every other member
  // arrives through a membership change, so every log starts with the same entries.
  auto booted = engine_->Bootstrap({{cfg_.NodeID, advertise, engine::Suffrage::kVoter}});
  if (!booted) return Fail(Wrap("raft: bootstrap cluster", booted.error()));
  bool others = std::any_of(cfg_.Peers.begin(), cfg_.Peers.end(),
                            [&](const RaftPeer& p) { return p.ID != cfg_.NodeID; });
  bootstrapped_ = *booted;
  if (*booted) {
    if (others) std::ofstream(peers_marker) << "pending\n";
    logger_.Info(
        "raft: bootstrapped new cluster",
        {{"node_id", cfg_.NodeID}, {"cluster_id", cfg_.ClusterID}, {"peers", cfg_.Peers.size()}});
  } else {
    logger_.Info("raft: existing state found, starting as a member", {{"node_id", cfg_.NodeID}});
  }
  return Ok();
}

keldra::Status Node::Start(const Context&) {
  auto dir = PrepareDataDir();
  if (!dir) return Fail(dir.error());
  std::string advertise = cfg_.AdvertiseAddr.empty() ? cfg_.BindAddr : cfg_.AdvertiseAddr;
  if (auto split = engine::SplitHostPort(advertise); !split) {
    return Fail(Wrap(fmt::format("raft: resolve advertise addr {:?}", advertise), split.error()));
  }
  auto key = TransportKey();
  if (!key) return Fail(key.error());

  applier_ = std::make_unique<ApplierThread>(fsm_.get());
  engine::Options opts;
  opts.node_id = cfg_.NodeID;
  opts.address = advertise;
  opts.bind_address = cfg_.BindAddr;
  opts.dir = *dir;
  opts.transport_key = std::move(*key);
  opts.cluster_id = cfg_.ClusterID;
  // libraft's election timeout is the follower's wait before standing (randomised up to twice
  // as long); the heartbeat is the leader's idle send interval, a tenth of it.
  opts.election = 1000ms;
  opts.heartbeat = 100ms;
  opts.snapshot_threshold = cfg_.SnapshotThreshold != 0 ? cfg_.SnapshotThreshold : 4096;
  opts.snapshot_trailing = cfg_.SnapshotTrailing != 0 ? cfg_.SnapshotTrailing : 8192;
  auto undo = [&](Error err) -> keldra::Status {
    if (engine_) engine_->Close();
    engine_.reset();
    applier_.reset();
    return Fail(std::move(err));
  };
  auto opened = engine::Engine::Open(opts, applier_.get(), logger_);
  if (!opened) return undo(Wrap("raft: construct node", opened.error()));
  engine_ = std::move(*opened);

  std::string peers_marker = (std::filesystem::path(*dir) / kPeersPendingFile).string();
  if (auto st = BootstrapIfAsked(advertise, peers_marker); !st) return undo(st.error());
  if (auto st = engine_->Start(); !st) {
    return undo(Wrap(fmt::format("raft: open TCP transport (bind={:?} advertise={:?})",
                                 cfg_.BindAddr, advertise),
                     st.error()));
  }
  if (!cfg_.Bootstrap) {
    logger_.Info("raft: started in non-bootstrap mode; peers must add this node",
                 {{"node_id", cfg_.NodeID}, {"advertise", advertise}});
  }
  started_.store(true);
  stall_watch_ = std::jthread([this](std::stop_token stop) { WatchStall(stop); });
  if (cfg_.Bootstrap && std::filesystem::exists(peers_marker)) {
    bootstrap_peers_ = std::jthread(
        [this, peers_marker](std::stop_token stop) { AddBootstrapPeers(stop, peers_marker); });
  }
  return Ok();
}

void Node::AddBootstrapPeers(std::stop_token stop, std::string marker) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::set<std::string> failing;
  while (!stop.stop_requested()) {
    auto v = engine_->Read();
    if (v && v->state == "Leader") {
      bool done = true;
      for (const auto& p : cfg_.Peers) {
        if (p.ID == cfg_.NodeID) continue;
        bool voter = std::any_of(v->configuration.begin(), v->configuration.end(), [&](auto& s) {
          return s.id == p.ID && s.suffrage == engine::Suffrage::kVoter;
        });
        if (voter) continue;
        done = false;
        if (!Dial(p.Addr, kPeerDial)) continue;
        auto st = engine_->Add(p.ID, p.Addr, engine::Suffrage::kNonvoter, kMembershipLimit);
        if (st) st = engine_->Assign(p.ID, engine::Suffrage::kVoter, kMembershipLimit);
        if (st) {
          failing.erase(p.ID);
          logger_.Info("raft: added bootstrap peer", {{"peer", p.ID}, {"addr", p.Addr}});
        } else if (failing.insert(p.ID).second) {
          logger_.Warn("raft: adding bootstrap peer failed; retrying",
                       {{"peer", p.ID}, {"err", st.error()}});
        }
      }
      if (done) {
        std::error_code ec;
        std::filesystem::remove(marker, ec);
        return;
      }
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kPeerRetry, [] { return false; });
  }
}

void Node::WatchStall(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  HandOverTargets targets;
  std::optional<bool> told_engine;
  auto last_try = std::chrono::steady_clock::time_point{};
  std::string last_target;
  bool told_none = false;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, kStallWatchEvery, [] { return false; })) return;
    }
    // The engine keeps a stalled node out of elections and hand-overs while a voter that can
    // apply may lead instead.
    if (bool stalled = fsm_->Stalled(); told_engine != stalled) {
      engine_->SetStalled(stalled);
      told_engine = stalled;
    }
    auto since = fsm_->StalledSince();
    if (!since || std::chrono::system_clock::now() - *since < kStallHandOver) {
      told_none = false;
      continue;
    }
    auto v = engine_->Read();
    if (!v || v->state != "Leader") continue;
    auto now = std::chrono::steady_clock::now();
    auto target = targets.Next(*v, cfg_.NodeID, now);
    if (!target) {
      if (!told_none) {
        told_none = true;
        logger_.Warn(
            "raft: this leader cannot store committed entries, and no voter that can answers; it "
            "keeps leading until one does",
            {{"error", fsm_->LastApplyError()}});
      }
      continue;
    }
    told_none = false;
    // Another voter is tried at once; the same one again only after a pause.
    if (*target == last_target && now - last_try < kStallHandOverAgain) continue;
    last_try = now;
    last_target = *target;
    auto st = engine_->TransferTo(*target, kMembershipLimit);
    if (st) {
      logger_.Warn(
          "raft: this leader cannot store committed entries; handed the leadership to a voter "
          "that can",
          {{"to", *target}, {"error", fsm_->LastApplyError()}});
      continue;
    }
    targets.TurnedDown(*target, std::chrono::steady_clock::now());
    logger_.Warn(
        "raft: this leader cannot store committed entries and the voter it offered the "
        "leadership did not take it; trying another",
        {{"to", *target}, {"err", st.error()}});
  }
}

bool Node::Enabled() const { return Engine() != nullptr; }

bool Node::IsLeader() const {
  auto* e = Engine();
  if (e == nullptr) return false;
  auto v = e->Read();
  return v && v->state == "Leader";
}

std::optional<std::map<std::string, std::string>> Node::Stats() const {
  auto* e = Engine();
  if (e == nullptr) return std::nullopt;
  auto v = e->Read();
  if (!v) return std::map<std::string, std::string>{{"state", "Shutdown"}};
  return v->Table();
}

RaftStatus Node::Status() const {
  RaftStatus s;
  s.Enabled = true;
  s.ClusterID = cfg_.ClusterID;
  s.NodeID = cfg_.NodeID;
  s.AdvertiseAddr = cfg_.AdvertiseAddr;
  s.AdvertiseURL = cfg_.AdvertiseURL;
  s.BridgeEnabled = cfg_.Bridge.Enabled;
  auto* e = Engine();
  if (e == nullptr) {
    s.State = "shutdown";
    return s;
  }
  // The view first: every entry it counts as applied was handed to the applier before it was
  // published, so an applier found caught up afterwards has applied all of them.
  auto v = e->Read();
  s.AppliedIndex = fsm_->AppliedIndex();
  // Entries the state machine never sees (the barrier that tells followers of a commit, member
  // changes and names) would otherwise keep the applied index below the commit index for good,
  // and whatever waits for the two to meet would wait for the next write.
  if (v && applier_->CaughtUp()) s.AppliedIndex = std::max(s.AppliedIndex, v->last_applied);
  s.DurableIndex = fsm_->DurableIndex();
  s.ApplyStalled = fsm_->Stalled();
  s.ApplyPassedOver = fsm_->PassedOver();
  s.ApplyError = fsm_->LastApplyError();
  if (!v) {
    s.State = "Shutdown";
    return s;
  }
  s.State = v->state;
  s.StorageError = v->storage_error;
  s.EngineHalted = v->halted;
  s.LastIndex = v->last_index;
  s.CommitIndex = v->commit_index;
  s.Term = v->term;
  s.LeaderID = v->leader_id;
  s.LeaderAddr = v->leader_address;
  for (const auto& srv : v->configuration) {
    s.Peers.push_back(
        {srv.id, srv.address, srv.suffrage == engine::Suffrage::kNonvoter ? "nonvoter" : "voter"});
  }
  for (const auto& c : v->contacts) {
    s.Contacts.push_back(
        {.ID = c.id, .Answering = c.answering, .Since = c.since, .LastContact = c.last_contact});
  }
  if (v->state != "Leader" && !s.LeaderID.empty() && s.LeaderID != cfg_.NodeID) {
    std::string addr = s.LeaderAddr;
    if (addr.empty()) {
      for (const auto& p : s.Peers) {
        if (p.ID == s.LeaderID) addr = p.Addr;
      }
    }
    if (!addr.empty()) s.LeaderReachable = LeaderReachable(addr);
  }
  return s;
}

bool Node::LeaderReachable(const std::string& addr) const {
  std::lock_guard lock(leader_probe_mu_);
  auto now = std::chrono::steady_clock::now();
  if (addr == leader_probe_addr_ && now - leader_probe_at_ < kProbeFresh) return leader_probe_ok_;
  leader_probe_ok_ = Dial(addr, kProbeLimit);
  leader_probe_addr_ = addr;
  leader_probe_at_ = now;
  return leader_probe_ok_;
}

Result<SubmitResult> Node::SubmitCommand(const Context& ctx, const Command& cmd,
                                         std::chrono::nanoseconds timeout) {
  return Submit(ctx, cmd, timeout, false);
}

Result<SubmitResult> Node::SubmitForwarded(const Context& ctx, const Command& cmd,
                                           std::chrono::nanoseconds timeout) {
  return Submit(ctx, cmd, timeout, true);
}

Result<SubmitResult> Node::Submit(const Context& ctx, const Command& in,
                                  std::chrono::nanoseconds timeout, bool followers_wait) {
  auto* e = Engine();
  if (e == nullptr) return Fail(kErrDisabled);
  Command cmd = in;
  if (cmd.Timestamp == std::chrono::system_clock::time_point{}) {
    cmd.Timestamp = std::chrono::system_clock::now();
  }
  if (cmd.ID.empty()) {
    auto id = crypto::RandomBytes(crypto::SystemRandom, 16);
    if (!id) return Fail(Wrap("raft: command id", id.error()));
    cmd.ID = crypto::HexLower(reinterpret_cast<const std::uint8_t*>(id->data()), id->size());
  }
  if (timeout <= 0ns) timeout = kDefaultSubmit;
  auto start = std::chrono::steady_clock::now();
  std::string data;
  try {
    data = EncodeCommand(cmd);
  } catch (const std::exception& ex) {
    return Fail(Wrap("raft: encode command", Error(ex.what())));
  }
  // A follower that knows it follows forwards at once instead of asking the engine first.
  if (auto v = e->Read();
      v && v->state != "Leader" && !v->leader_id.empty() && v->leader_id != cfg_.NodeID) {
    return ForwardToLeader(ctx, cmd, timeout);
  }
  auto index = e->Apply(data, timeout, followers_wait);
  if (!index) {
    if (index.error().Is(engine::kErrNotLeader)) return ForwardToLeader(ctx, cmd, timeout);
    // The leadership lost, the engine stopped or silent while the entry was on its way: it may
    // still be committed.
    return Fail(OutcomeUnknown("raft: apply", index.error()));
  }
  // A forwarded entry is answered within the follower's own wait for the answer (the submit's
  // time and 2 s), applied here or not: the follower applies it itself.
  if (followers_wait) return WaitApplied(*index, start + timeout, true);
  return WaitApplied(*index, start + timeout + 5s);
}

Error Node::OutcomeUnknown(std::string_view what, const Error& cause) {
  overload::NoteUnavailable(kForwardRetryHint);
  Error err = Wrap(what, cause);
  return WrapAs(kErrOutcomeUnknown,
                fmt::format("{} ({})", err.Message(), kErrOutcomeUnknown.Message()), err);
}

Error Node::AppliedLater(std::uint64_t index, const Error& cause) {
  overload::NoteAppliedLater();
  return WrapAs(kErrAppliedLater,
                fmt::format("raft: entry {} committed, not yet applied here ({})", index,
                            kErrAppliedLater.Message()),
                cause);
}

Result<SubmitResult> Node::WaitApplied(std::uint64_t index,
                                       std::chrono::steady_clock::time_point deadline,
                                       bool for_follower) {
  // Committed; now wait for this node's state machine, which runs on its own thread. A retrying
  // applier may take a little longer than the submit's budget. The write is made whatever comes
  // of the wait: a node whose database does not take it applies it once the database is back.
  auto outcome = applier_->Wait(index, deadline);
  if (!outcome) {
    // The follower that forwarded it waits for its own state machine, which answers for it.
    if (for_follower) return SubmitResult{.Index = index, .Applied = false};
    return Fail(AppliedLater(index, outcome.error()));
  }
  SubmitResult r{.Index = index, .Applied = true};
  if (outcome->has_value()) r.Err = **outcome;
  return r;
}

Result<SubmitResult> Node::AwaitLocalApply(SubmitResult leader,
                                           std::chrono::steady_clock::time_point deadline) {
  // The leader answers once its own state machine has the entry, and tells its followers of the
  // commit right away (the engine's barrier after a commit). The caller reads what it wrote from
  // this node's tables right away, so the answer waits until they hold it too. What the leader's
  // state machine said stands; when it has not applied the entry (its database does not take it
  // now), this node's says the same, since every node applies an entry alike.
  if (leader.Index == 0) return leader;
  auto outcome = applier_->Wait(leader.Index, deadline);
  if (!outcome) return Fail(AppliedLater(leader.Index, outcome.error()));
  if (!leader.Applied && outcome->has_value()) leader.Err = **outcome;
  return leader;
}

Result<SubmitResult> Node::ForwardToLeader(const Context& ctx, const Command& cmd,
                                           std::chrono::nanoseconds timeout) {
  auto* db = db_.load();
  auto v = Engine()->Read();
  if (db == nullptr || !v) return Fail(kErrNotLeader);
  std::string body;
  try {
    body = EncodeCommand(cmd);
  } catch (const std::exception& ex) {
    return Fail(Wrap("raft: encode forwarded command", Error(ex.what())));
  }
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + timeout + 2s;
  if (auto left = ctx.Remaining(); left && start + *left < deadline) deadline = start + *left;

  // A leader that goes away mid-request leaves the follower waiting for an answer that never
  // comes; the attempt is given up as soon as another leader is known, and the command is sent
  // again under the same id (the state machine applies an id once, so a first attempt that did
  // reach the log is not applied twice).
  // Empty while an election runs (or a leader hands over): the command waits for the next one.
  std::string leader = v->leader_id;
  Error last = Error(kErrNotLeader);
  std::chrono::seconds busy_for{0};
  // A leader that refused for load to the end is reported as such: the caller may try again
  // later, and the HTTP layer tells its client so instead of answering a server error.
  // Likewise a leader that did not answer in time, or none known to the end: the write did not
  // get through here, and trying again shortly (a new leader settled, a connection renewed) is
  // what the caller can do.
  auto give_up = [&]() -> Result<SubmitResult> {
    if (last.Is(kErrLeaderBusy)) {
      overload::Note(busy_for);
    } else {
      overload::NoteUnavailable(kForwardRetryHint);
    }
    return Fail(last);
  };
  for (;;) {
    if (!leader.empty()) {
      // A leader handing its leadership over refuses new entries until another node leads; the
      // entry waits for that leader rather than going to this node's own forward endpoint.
      auto attempt = leader == cfg_.NodeID
                         ? Result<SubmitResult>(Fail(WrapAs(
                               kErrRetryForward, "raft: this node is handing its leadership over",
                               Error(kErrNotLeader))))
                         : ForwardOnce(ctx, *db, leader, body, deadline, busy_for);
      if (attempt) return AwaitLocalApply(*attempt, deadline + 5s);
      if (!attempt.error().Is(kErrRetryForward)) return attempt;
      // The leader's limit for this node's writes is used up: the caller hears so at once,
      // rather than every caller of this node queueing behind the limit until its deadline.
      if (attempt.error().Is(kErrLeaderBusy)) {
        last = attempt.error();
        busy_for = std::max(busy_for, std::chrono::seconds(1));
        return give_up();
      }
      // A last attempt that the deadline cut short says less than the leader's refusal before
      // it.
      if (attempt.error().Is(kErrLeaderRefused) || !last.Is(kErrLeaderRefused)) {
        last = attempt.error();
      }
    }
    // Wait for a leader to be known (a new one, or the same one back), then try again.
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline || ctx.Done()) return give_up();
      auto now = Engine() != nullptr ? Engine()->Read() : Result<engine::View>(Fail(kErrDisabled));
      if (!now) return give_up();
      if (now->state == "Leader") {
        auto index =
            Engine()->Apply(std::string(body), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   deadline - std::chrono::steady_clock::now()));
        if (index) return WaitApplied(*index, deadline + 5s);
        if (!index.error().Is(engine::kErrNotLeader)) {
          return Fail(OutcomeUnknown("raft: apply", index.error()));
        }
      } else if (!now->leader_id.empty()) {
        leader = now->leader_id;
        break;
      }
      std::this_thread::sleep_for(kForwardRetryPause);
    }
    std::this_thread::sleep_for(kForwardRetryPause);
    if (std::chrono::steady_clock::now() + kForwardRetryPause >= deadline) return give_up();
  }
}

Result<SubmitResult> Node::ForwardOnce(const Context& ctx, db::Database& db,
                                       const std::string& leader, const std::string& body,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::chrono::seconds& busy_for) {
  auto [lookup_ctx, cancel] = WithTimeout(ctx, kLookupBudget);
  auto peer = LookupPeer(lookup_ctx, db, cfg_.ClusterID, leader);
  if (!peer) return Fail(Wrap("raft: lookup leader URL", peer.error()));
  const std::string url = *peer ? (*peer)->URL : std::string();
  if (url.empty()) {
    return Fail(WrapAs(kErrNotLeader,
                       fmt::format("{}: leader {} has not published its HTTP URL yet "
                                   "(peer_node_advertise empty)",
                                   kErrNotLeader.Message(), LeaderNamed(Engine(), leader)),
                       WrapAs(kErrLeaderUnpublished, std::string(kErrLeaderUnpublished.Message()),
                              Error(kErrNotLeader))));
  }
  std::string target = url;
  while (!target.empty() && target.back() == '/') target.pop_back();
  target += kForwardPath;
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  if (limit <= 0ns) return Failf("raft: forward to {}: no time left", target);
  auto leader_moved = [this, &leader] {
    auto* e = Engine();
    if (e == nullptr) return true;
    auto v = e->Read();
    return !v || (!v->leader_id.empty() && v->leader_id != leader);
  };
  // A leader that takes forwards bound to it gets them so: a captured one is then good on no
  // other node. An older leader takes only the unbound form.
  SignedRoute route;
  std::shared_ptr<const NodeKey> key;
  {
    std::shared_lock lock(forward_secret_mu_);
    key = node_key_;
  }
  if (std::ranges::find((*peer)->Capabilities, kCapabilityForwardToNode) !=
      (*peer)->Capabilities.end()) {
    route = {.from = cfg_.NodeID, .to = leader, .key = key.get()};
  }
  auto reply = PostJSON(target, body,
                        SignedHeaders(ForwardSecret(), kForwardPath, cfg_.ClusterID, body,
                                      std::chrono::system_clock::now(), route),
                        limit, leader_moved, PeerTrustFor(target));
  if (!reply) {
    auto err = Wrap(fmt::format("raft: forward to {}", target), reply.error());
    // Whether the leader got it is unknown; the command id makes sending it again safe.
    return Fail(WrapAs(kErrRetryForward, err.Message(), reply.error()));
  }
  if (reply->status < 200 || reply->status > 299) {
    auto err = Error(fmt::format("raft: leader returned {} {}: {}", reply->status,
                                 http::StatusText(reply->status), reply->body));
    // 503: it is no longer the leader (or not yet). 429: the leader's limit for this node's
    // writes, which the caller is told of at once.
    if (reply->status == 429) {
      busy_for = std::max(busy_for, RetryAfterOf(reply->retry_after));
      err = WrapAs(kErrLeaderBusy, err.Message(), err);
    }
    if (reply->status == 503 || reply->status == 429) {
      return Fail(
          WrapAs(kErrRetryForward, err.Message(), WrapAs(kErrLeaderRefused, err.Message(), err)));
    }
    return Fail(err);
  }
  auto wire = DecodeSubmitResultWire(reply->body);
  if (!wire) return Fail(Wrap("raft: decode forwarded response", wire.error()));
  return FromWire(*wire);
}

std::string Node::ForwardSecret() const {
  std::shared_lock lock(forward_secret_mu_);
  return forward_secret_fn_ ? forward_secret_fn_() : "";
}

std::string Node::PeerTrustFor(const std::string& url) const {
  std::shared_lock lock(forward_secret_mu_);
  return peer_trust_ ? peer_trust_(url) : std::string();
}

void Node::SetPeerTrust(httpclient::TrustSource trust) {
  std::unique_lock lock(forward_secret_mu_);
  peer_trust_ = std::move(trust);
}

void Node::SetForwardSecretProvider(std::function<std::string()> fn) {
  std::unique_lock lock(forward_secret_mu_);
  forward_secret_fn_ = std::move(fn);
}

void Node::SetNodeKey(std::shared_ptr<const NodeKey> key) {
  std::unique_lock lock(forward_secret_mu_);
  node_key_ = std::move(key);
}

void Node::SetDB(db::Database* db) { db_.store(db); }

keldra::Status Node::Membership(std::string_view what,
                                const std::function<keldra::Status(engine::Engine&)>& change) {
  auto* e = Engine();
  if (e == nullptr) return Fail(kErrDisabled);
  if (auto st = change(*e); !st) return Fail(Wrap(what, st.error()));
  return Ok();
}

keldra::Status Node::AddVoter(const std::string& id, const std::string& addr) {
  return Membership("raft: add voter", [&](engine::Engine& e) {
    return e.Add(id, addr, engine::Suffrage::kVoter, kMembershipLimit);
  });
}

keldra::Status Node::AddNonvoter(const std::string& id, const std::string& addr) {
  return Membership("raft: add nonvoter", [&](engine::Engine& e) {
    return e.Add(id, addr, engine::Suffrage::kNonvoter, kMembershipLimit);
  });
}

keldra::Status Node::DemoteVoter(const std::string& id) {
  return Membership("raft: demote voter", [&](engine::Engine& e) {
    return e.Assign(id, engine::Suffrage::kNonvoter, kMembershipLimit);
  });
}

keldra::Status Node::RemovePeer(const std::string& id) {
  return Membership("raft: remove server",
                    [&](engine::Engine& e) { return e.Remove(id, kMembershipLimit); });
}

keldra::Status Node::TransferLeadership() {
  return Membership("raft: transfer leadership",
                    [&](engine::Engine& e) { return e.Transfer(kMembershipLimit); });
}

keldra::Status Node::ReaddressPeer(const std::string& id, const std::string& addr) {
  return Membership("raft: re-address member",
                    [&](engine::Engine& e) { return e.Readdress(id, addr, kMembershipLimit); });
}

keldra::Status Node::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return Ok();
  closed_ = true;
  bootstrap_peers_.request_stop();
  stall_watch_.request_stop();
  // The engine stops first so that nothing more is handed to the applier, which then finishes
  // what it has. The engine object stays: the node keeps reporting itself enabled (and its state
  // as shut down) until the holder swaps it out.
  // The engine's close also ends a membership change the peer adder is waiting for.
  if (engine_) engine_->Close();
  if (bootstrap_peers_.joinable()) bootstrap_peers_.join();
  if (stall_watch_.joinable()) stall_watch_.join();
  if (applier_) applier_->Stop();
  return Ok();
}

}  // namespace keldra::cluster::raft
