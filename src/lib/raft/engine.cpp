#include "lib/raft/engine.h"
#include "lib/base/atomic_file.h"

#include <pthread.h>
#include <uv.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/raft/addresses.h"
#include "lib/raft/contacts.h"
#include "lib/raft/metadata.h"
#include "lib/raft/standing.h"
#include "lib/raft/transport.h"

// libraft's headers carry no C linkage of their own.
extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

namespace keldra::raft {

using namespace std::chrono_literals;

namespace {

// Entries that carry member names between nodes (the engine's numeric ids cannot be turned back
// into text ids otherwise). They start with a byte no JSON command can start with.
constexpr std::string_view kNamesMagic{"\0kd-raft-names\0", 15};
constexpr std::string_view kNamesFile = "member-names.json";
constexpr auto kChangeRetry = 50ms;
// Taking back a member that could not be given its role.
constexpr auto kUndoLimit = 5s;
// Putting a member whose move failed back at its old address: a removal and an addition.
constexpr auto kPutBackLimit = 15s;

// A voter that can apply stands after one to two election timeouts without a leader and wins
// within a few round trips; a stalled one waits twice as long before it stands after all.
std::chrono::milliseconds StalledStandAfter(const Options& o) {
  return o.stalled_stand_after.count() > 0 ? o.stalled_stand_after : 4 * o.election;
}

Error EngineError(int rc, std::string_view detail = {}) {
  switch (rc) {
    case RAFT_NOTLEADER:
      return Error(kErrNotLeader);
    case RAFT_SHUTDOWN:
      return Error(kErrShutdown);
    case RAFT_CANTCHANGE:
      return Error(kErrBusy);
    case RAFT_NOCONNECTION:
      return WrapAs(kErrUnreachable, std::string("raft: ") + raft_strerror(rc),
                    Error(kErrUnreachable));
    default:
      break;
  }
  std::string msg = std::string("raft: ") + raft_strerror(rc);
  if (!detail.empty() && detail != raft_strerror(rc))
    msg += std::string(" (") + std::string(detail) + ")";
  return Error(msg);
}

const char* StateName(int state) {
  switch (state) {
    case RAFT_FOLLOWER:
      return "Follower";
    case RAFT_CANDIDATE:
      return "Candidate";
    case RAFT_LEADER:
      return "Leader";
    case RAFT_UNAVAILABLE:
      return "Shutdown";
    default:
      return "Unknown";
  }
}

int Role(Suffrage s) { return s == Suffrage::kVoter ? RAFT_VOTER : RAFT_STANDBY; }

template <typename T>
using Promise = std::shared_ptr<std::promise<Result<T>>>;

// The answer to one proposed entry. Its caller may stop waiting; the loop learns from Reserve
// whether the caller will still collect an entry that is being applied.
class ProposalTicket {
 public:
  // On the loop thread, before the entry goes to the state machine: true when the caller has
  // not given up, and from then on it waits for the answer whatever its deadline.
  bool Reserve() {
    std::lock_guard lock(mu_);
    reserved_ = !given_up_;
    return reserved_;
  }
  void Answer(Result<std::uint64_t> r) {
    {
      std::lock_guard lock(mu_);
      if (result_ || given_up_) return;
      result_ = std::move(r);
    }
    cv_.notify_one();
  }
  Result<std::uint64_t> Collect(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return result_.has_value(); };
    if (!cv_.wait_for(lock, timeout, ready)) {
      if (!reserved_) {
        given_up_ = true;
        return Fail(kErrTimeout);
      }
      cv_.wait(lock, ready);
    }
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<std::uint64_t>> result_;
  bool reserved_ = false;
  bool given_up_ = false;
};

}  // namespace

std::map<std::string, std::string> View::Table() const {
  return {
      {"state", state},
      {"term", std::to_string(term)},
      {"last_log_index", std::to_string(last_index)},
      {"commit_index", std::to_string(commit_index)},
      {"applied_index", std::to_string(last_applied)},
      {"leader_id", leader_id},
      {"leader_addr", leader_address},
      {"num_peers", std::to_string(configuration.empty() ? 0 : configuration.size() - 1)},
  };
}

struct Engine::Impl {
  Options options;
  StateMachine* sm;
  log::Logger logger;
  std::uint64_t self_id = 0;

  uv_loop_t loop{};
  uv_async_t wake{};
  uv_timer_t tick{};
  uv_check_t refresh{};
  std::thread thread;

  // The view as of the end of the loop's last iteration: readers copy it without waking the
  // loop. `view_key` tells the loop whether anything it shows has changed.
  mutable std::mutex view_mu;
  std::optional<View> view;
  std::array<std::uint64_t, 8> view_key{};

  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  bool accepting = true;  // guarded by queue_mu

  struct raft raft {};
  struct raft_io io {};
  // The disk and network layer's own send, which SendNow wraps.
  int (*io_send)(struct raft_io*, struct raft_io_send*, const struct raft_message*,
                 raft_io_send_cb) = nullptr;
  // Its own start, which StartHearing wraps, and the engine's receiver it is handed.
  int (*io_start)(struct raft_io*, unsigned, raft_io_tick_cb, raft_io_recv_cb) = nullptr;
  raft_io_recv_cb engine_recv = nullptr;
  // Its own append, which AppendAfterSends wraps.
  int (*io_append)(struct raft_io*, struct raft_io_append*, const struct raft_entry[], unsigned,
                   raft_io_append_cb) = nullptr;
  // Log writes of this node's own new entries, held while the engine sends them to the
  // followers (see SendsFirst). Loop thread only.
  struct HeldAppend {
    struct raft_io* io;
    struct raft_io_append* req;
    const struct raft_entry* entries;
    unsigned n;
    raft_io_append_cb cb;
  };
  std::vector<HeldAppend> held_appends;
  bool holding_appends = false;
  struct raft_uv_transport transport {};
  struct raft_fsm fsm {};
  // The engine whose loop runs on this thread (the engine calls IoAsyncWork there).
  static thread_local Impl* loop_owner;
  // The member names as of the snapshot being taken, for its worker thread.
  std::string snapshot_names;
  // Loop thread only.
  bool raft_open = false;
  bool started = false;
  std::uint64_t ticks = 0;
  // The writes of the engine's own files, which the storage checks wrap (the storage faults
  // below), and the callbacks of the writes in flight. Loop thread only.
  int (*io_set_term)(struct raft_io*, raft_term) = nullptr;
  int (*io_set_vote)(struct raft_io*, raft_id) = nullptr;
  int (*io_truncate)(struct raft_io*, raft_index) = nullptr;
  int (*io_snapshot_put)(struct raft_io*, unsigned, struct raft_io_snapshot_put*,
                         const struct raft_snapshot*, raft_io_snapshot_put_cb) = nullptr;
  std::unordered_map<struct raft_io_append*, raft_io_append_cb> append_cbs;
  std::unordered_map<struct raft_io_snapshot_put*, raft_io_snapshot_put_cb> snapshot_cbs;
  // A write of the log, term or vote failed: nothing more is written (what follows a lost write
  // would be read back at the wrong place), and the engine halts at the end of the loop's turn.
  bool write_failed = false;
  bool halted = false;
  std::string storage_error;
  // The two term files are not both there yet to be overwritten in place (CompleteMetadata).
  bool metadata_incomplete = true;
  // Entries proposed since the loop last woke, appended together once it has run everything
  // queued (group commit): one log write on each node and one round of appends for all of them.
  struct Proposal {
    std::string data;
    std::shared_ptr<ProposalTicket> p;
    bool followers_wait = false;
  };
  std::vector<Proposal> proposals;
  // The callers of batched entries, by index, answered when their own entry is applied; a batch
  // is one request to the engine, whose callback comes only once.
  struct Caller {
    std::shared_ptr<ProposalTicket> p;
    bool followers_wait = false;
  };
  std::map<std::uint64_t, Caller> batched;
  // An entry a follower waits for was applied since the followers last heard the commit index.
  bool nudge_followers = false;
  bool names_in_flight = false;
  std::map<std::uint64_t, std::string> names;
  std::set<std::uint64_t> published;

  // When each member was last heard, judged on the leader. Loop thread only.
  ContactTracker contacts{2000ms};
  bool judging = false;
  std::vector<MemberContact> judged;
  std::chrono::system_clock::duration wall_offset{};

  // Callers' side: one membership change at a time.
  std::mutex change_mu;

  // Whether this node stands for election and takes hand-overs (its state machine may be
  // stalled). Loop thread only.
  Standing standing{4 * 1000ms, std::chrono::steady_clock::now()};
  bool told_withheld = false;

  // ---- loop plumbing -------------------------------------------------------------------------

  bool Post(std::function<void()> fn) {
    {
      std::lock_guard lock(queue_mu);
      if (!accepting) return false;
      queue.push_back(std::move(fn));
    }
    uv_async_send(&wake);
    return true;
  }

  void Drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(queue_mu);
      batch.swap(queue);
    }
    for (auto& fn : batch) fn();
    ProposeBatch();
  }

  // Runs fn on the loop thread and waits for the promise it is handed, at most `timeout`. A
  // late answer is dropped; the promise lives as long as whoever still holds it.
  template <typename T>
  Result<T> Call(std::function<void(const Promise<T>&)> fn, std::chrono::nanoseconds timeout) {
    auto p = std::make_shared<std::promise<Result<T>>>();
    auto fut = p->get_future();
    bool posted = Post([this, fn = std::move(fn), p] {
      if (!raft_open) {
        p->set_value(Fail(kErrShutdown));
        return;
      }
      fn(p);
    });
    if (!posted) return Fail(kErrShutdown);
    if (fut.wait_for(timeout) != std::future_status::ready) return Fail(kErrTimeout);
    return fut.get();
  }

  // ---- names ---------------------------------------------------------------------------------

  std::string NameOf(std::uint64_t id) const {
    auto it = names.find(id);
    return it == names.end() ? std::to_string(id) : it->second;
  }

  void SaveNames() {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [id, name] : names) j[std::to_string(id)] = name;
    auto path = std::filesystem::path(options.dir) / kNamesFile;
    if (auto st = WriteFileAtomic(path.string(), j.dump(), 0600); !st) {
      logger.Warn("raft: could not save member names",
                  {{"path", path.string()}, {"error", st.error()}});
    }
  }

  void LoadNames() {
    auto path = std::filesystem::path(options.dir) / kNamesFile;
    std::ifstream in(path);
    if (!in) return;
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) return;
    for (const auto& [key, value] : j.items()) {
      if (value.is_string()) names[std::stoull(key)] = value.get<std::string>();
    }
  }

  // Records a name; false when the number already belongs to another name.
  bool Learn(std::uint64_t id, const std::string& name) {
    auto [it, added] = names.emplace(id, name);
    if (!added && it->second != name) return false;
    return true;
  }

  void LearnRecord(std::string_view json) {
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return;
    bool changed = false;
    for (const auto& [key, value] : j.items()) {
      if (!value.is_string()) continue;
      std::uint64_t id = std::strtoull(key.c_str(), nullptr, 10);
      auto name = value.get<std::string>();
      published.insert(id);
      if (!names.contains(id)) changed = true;
      if (!Learn(id, name)) {
        logger.Warn("raft: two member ids share one numeric id; keeping the first",
                    {{"kept", names[id]}, {"ignored", name}});
      }
    }
    if (changed) SaveNames();
  }

  std::string NamesRecord(const std::vector<std::uint64_t>& ids) const {
    nlohmann::json j = nlohmann::json::object();
    for (auto id : ids) {
      if (auto it = names.find(id); it != names.end()) j[std::to_string(id)] = it->second;
    }
    return std::string(kNamesMagic) + j.dump();
  }

  // The leader puts the names of members that no entry has named yet into the log, so that
  // every node can show (and forward to) members by their text ids.
  void PublishNames() {
    if (!raft_open || names_in_flight || raft_state(&raft) != RAFT_LEADER) return;
    std::vector<std::uint64_t> missing;
    for (unsigned i = 0; i < raft.configuration.n; i++) {
      auto id = raft.configuration.servers[i].id;
      if (!published.contains(id) && names.contains(id)) missing.push_back(id);
    }
    if (missing.empty()) return;
    names_in_flight = true;
    struct Req {
      struct raft_apply req;
      Impl* impl;
    };
    auto* r = new Req{{}, this};
    r->req.data = r;
    if (int rc = SubmitRaw(&r->req, NamesRecord(missing),
                           [](struct raft_apply* req, int, void*) {
                             auto* r = static_cast<Req*>(req->data);
                             r->impl->names_in_flight = false;
                             delete r;
                           });
        rc != 0) {
      names_in_flight = false;
      delete r;
    }
  }

  int SubmitRaw(struct raft_apply* req, const std::string& data, raft_apply_cb cb) {
    // The log's reader expects every entry padded to 8 bytes (an unpadded one is read back as a
    // torn batch after a restart). Entries are text, so zero bytes mark the padding.
    std::size_t padded = (data.size() + 7) / 8 * 8;
    raft_buffer buf{raft_malloc(padded), padded};
    if (buf.base == nullptr) return RAFT_NOMEM;
    std::memset(buf.base, 0, padded);
    std::memcpy(buf.base, data.data(), data.size());
    int rc = raft_apply(&raft, req, &buf, 1, cb);
    if (rc != 0) raft_free(buf.base);
    return rc;
  }

  // Appends one entry with the others proposed in the same turn of the loop and waits, at most
  // `timeout`, for its index, which comes once it is committed and handed to the state machine.
  Result<std::uint64_t> Propose(std::string data, bool followers_wait,
                                std::chrono::nanoseconds timeout) {
    auto ticket = std::make_shared<ProposalTicket>();
    bool posted = Post([this, data = std::move(data), ticket, followers_wait]() mutable {
      if (!raft_open) return ticket->Answer(Fail(kErrShutdown));
      proposals.push_back({std::move(data), ticket, followers_wait});
    });
    if (!posted) return Fail(kErrShutdown);
    return ticket->Collect(timeout);
  }

  void ProposeBatch() {
    if (proposals.empty()) return;
    std::vector<Proposal> batch;
    batch.swap(proposals);
    auto fail = [&](const Error& err) {
      for (Proposal& prop : batch) prop.p->Answer(Fail(err));
    };
    if (!raft_open) return fail(Error(kErrShutdown));
    std::vector<raft_buffer> bufs;
    bufs.reserve(batch.size());
    auto free_bufs = [&] {
      for (raft_buffer& b : bufs) raft_free(b.base);
    };
    for (const Proposal& prop : batch) {
      // Padded to 8 bytes, as SubmitRaw explains.
      std::size_t padded = (prop.data.size() + 7) / 8 * 8;
      raft_buffer buf{raft_malloc(padded), padded};
      if (buf.base == nullptr) {
        free_bufs();
        return fail(EngineError(RAFT_NOMEM));
      }
      std::memset(buf.base, 0, padded);
      std::memcpy(buf.base, prop.data.data(), prop.data.size());
      bufs.push_back(buf);
    }
    struct Req {
      struct raft_apply req;
      Impl* impl;
      std::uint64_t first;
      std::size_t n;
    };
    auto* r = new Req{{}, this, 0, batch.size()};
    r->req.data = r;
    int rc = SendsFirst([&] {
      return raft_apply(&raft, &r->req, bufs.data(), static_cast<unsigned>(bufs.size()),
                        [](struct raft_apply* req, int status, void*) {
                          auto* r = static_cast<Req*>(req->data);
                          // Success comes with the first entry applied; each entry's caller is
                          // answered as its own entry is (FsmApply). A failure fails the entries
                          // not applied yet.
                          if (status != 0)
                            r->impl->FailBatched(r->first, r->n, EngineError(status));
                          delete r;
                        });
    });
    if (rc != 0) {
      free_bufs();
      delete r;
      return fail(EngineError(rc, raft_errmsg(&raft)));
    }
    r->first = r->req.index;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batched.emplace(r->first + i, Caller{batch[i].p, batch[i].followers_wait});
    }
  }

  void FailBatched(std::uint64_t first, std::size_t n, const Error& err) {
    for (std::size_t i = 0; i < n; ++i) {
      auto it = batched.find(first + i);
      if (it == batched.end()) continue;
      it->second.p->Answer(Fail(err));
      batched.erase(it);
    }
  }

  // The caller of an entry of this node's, once the entry is applied.
  void AnswerApplied(std::uint64_t index) {
    auto it = batched.find(index);
    if (it == batched.end()) return;
    it->second.p->Answer(index);
    if (it->second.followers_wait) nudge_followers = true;
    batched.erase(it);
  }

  // Followers learn that an entry is committed from the leader's next append, which, once the
  // leader has nothing more to send, is its heartbeat: a write forwarded by a follower, which
  // answers only once its own tables hold the entry, would wait for that timer. So once such an
  // entry is applied and nothing is in flight any more, the leader appends a barrier: its append
  // carries the commit index at once. Under a steady stream of writes the next batch carries it
  // and no barrier is needed. Nobody waits on a follower for the leader's own writes, so they get
  // none: a barrier is one more synced log write on every node, which the next write would queue
  // behind on each of them. The barrier is an entry the state machine never sees;
  // View::last_applied counts it.
  void NudgeFollowers() {
    if (!nudge_followers) return;
    if (!raft_open || raft_state(&raft) != RAFT_LEADER || raft.configuration.n < 2) {
      nudge_followers = false;
      return;
    }
    if (!proposals.empty() || raft_last_index(&raft) != raft.commit_index) return;
    nudge_followers = false;
    struct Barrier {
      struct raft_barrier req;
    };
    auto* b = new Barrier{};
    b->req.data = b;
    int rc = SendsFirst([&] {
      return raft_barrier(&raft, &b->req, [](struct raft_barrier* req, int) {
        delete static_cast<Barrier*>(req->data);
      });
    });
    if (rc != 0) delete b;
  }

  // Hands new entries of this node's to the engine (`hand`, a raft_apply or raft_barrier) with
  // the leader's own log write started only after the messages carrying them to the followers
  // are out. The engine asks for the write first; a synced direct write on a file system that
  // completes it inside the submission (ext4 often does) would hold the loop for the whole flush
  // before any follower heard of the entry, and the leader's flush and a follower's would come
  // one after the other instead of side by side. The engine counts the leader's own copy only
  // once the write's callback says it is stored, as it does for any write in flight, and the
  // entries it hands the write stay valid until that callback (a write may queue behind another).
  template <typename F>
  int SendsFirst(F&& hand) {
    holding_appends = true;
    int rc = hand();
    holding_appends = false;
    std::vector<HeldAppend> held;
    held.swap(held_appends);
    for (const HeldAppend& a : held) {
      // Refused at once, the write fails as a failed write would: through its callback.
      if (int err = io_append(a.io, a.req, a.entries, a.n, a.cb); err != 0) a.cb(a.req, err);
    }
    return rc;
  }

  static int AppendAfterSends(struct raft_io* io, struct raft_io_append* req,
                              const struct raft_entry entries[], unsigned n, raft_io_append_cb cb) {
    Impl* self = loop_owner;
    if (self->write_failed) return RAFT_IOERR;
    self->append_cbs[req] = cb;
    if (!self->holding_appends) {
      int rc = self->io_append(io, req, entries, n, &Impl::AppendDone);
      if (rc != 0) {
        self->append_cbs.erase(req);
        self->Wrote(rc, io->errmsg);
      }
      return rc;
    }
    self->held_appends.push_back({io, req, entries, n, &Impl::AppendDone});
    return 0;
  }

  // Routes the disk and network layer's calls through the engine's own steps: sends go out at
  // once, every message counts as contact, the leader's own log write waits for its sends, and
  // every write of the engine's files is checked (the storage faults below).
  void WrapIO() {
    io_send = io.send;
    io.send = &Impl::SendNow;
    io_start = io.start;
    io.start = &Impl::StartHearing;
    io_append = io.append;
    io.append = &Impl::AppendAfterSends;
    io_set_term = io.set_term;
    io.set_term = &Impl::SetTerm;
    io_set_vote = io.set_vote;
    io.set_vote = &Impl::SetVote;
    io_truncate = io.truncate;
    io.truncate = &Impl::Truncate;
    io_snapshot_put = io.snapshot_put;
    io.snapshot_put = &Impl::SnapshotPut;
    // Before the library reads the metadata: the file a failed write left torn is made whole, and
    // the second one made when only one is there.
    if (auto completed = CompleteMetadata(options.dir); !completed) {
      logger.Warn("raft: could not complete the term and vote files",
                  {{"dir", options.dir}, {"error", completed.error()}});
    }
  }

  // ---- storage faults ------------------------------------------------------------------------

  static bool IsStorageFault(int rc) { return rc == RAFT_IOERR || rc == RAFT_NOSPACE; }

  // The outcome of a write of the engine's own files. A failed one is kept as the storage error
  // and, for the log, the term and the vote, stops every later write and halts the engine.
  void Wrote(int rc, std::string_view detail, bool halts = true) {
    if (rc == 0) {
      if (!write_failed && !storage_error.empty()) PublishStorageError({});
      return;
    }
    if (!IsStorageFault(rc)) return;
    std::string why = rc == RAFT_NOSPACE ? std::strerror(ENOSPC) : raft_strerror(rc);
    if (!detail.empty() && detail != why) why += std::string(" (") + std::string(detail) + ")";
    std::string err = fmt::format("cannot write {}: {}", options.dir, why);
    if (storage_error.empty()) {
      logger.Error("raft: a write of the consensus files failed", {{"error", err}});
    }
    PublishStorageError(err);
    if (halts) write_failed = true;
  }

  void PublishStorageError(std::string err) {
    storage_error = std::move(err);
    std::lock_guard lock(view_mu);
    if (view) view->storage_error = storage_error;
  }

  static void AppendDone(struct raft_io_append* req, int status) {
    Impl* self = loop_owner;
    auto it = self->append_cbs.find(req);
    raft_io_append_cb cb = it->second;
    self->append_cbs.erase(it);
    // A write that finished after an earlier one was lost counts as lost too: the library must
    // not take an entry behind a gap for stored.
    if (status == 0 && self->write_failed) status = RAFT_IOERR;
    self->Wrote(status, self->io.errmsg);
    cb(req, status);
  }

  // A write of the term or the vote through the layer's own `write`.
  template <typename Write, typename Value>
  static int WriteMetadata(struct raft_io* io, Write write, Value value) {
    Impl* self = loop_owner;
    if (self->write_failed) return RAFT_IOERR;
    int rc = write(io, value);
    self->Wrote(rc, io->errmsg);
    if (rc == 0) self->CompleteMetadataOnce();
    return rc;
  }

  static int SetTerm(struct raft_io* io, raft_term term) {
    return WriteMetadata(io, loop_owner->io_set_term, term);
  }

  static int SetVote(struct raft_io* io, raft_id id) {
    return WriteMetadata(io, loop_owner->io_set_vote, id);
  }

  static int Truncate(struct raft_io* io, raft_index index) {
    Impl* self = loop_owner;
    if (self->write_failed) return RAFT_IOERR;
    int rc = self->io_truncate(io, index);
    self->Wrote(rc, io->errmsg);
    return rc;
  }

  // A snapshot that could not be written leaves the log as it was: it is tried again later, and
  // shown meanwhile.
  static int SnapshotPut(struct raft_io* io, unsigned trailing, struct raft_io_snapshot_put* req,
                         const struct raft_snapshot* snapshot, raft_io_snapshot_put_cb cb) {
    Impl* self = loop_owner;
    self->snapshot_cbs[req] = cb;
    int rc = self->io_snapshot_put(io, trailing, req, snapshot, &Impl::SnapshotPutDone);
    if (rc != 0) {
      self->snapshot_cbs.erase(req);
      self->Wrote(rc, io->errmsg, false);
    }
    return rc;
  }

  static void SnapshotPutDone(struct raft_io_snapshot_put* req, int status) {
    Impl* self = loop_owner;
    auto it = self->snapshot_cbs.find(req);
    raft_io_snapshot_put_cb cb = it->second;
    self->snapshot_cbs.erase(it);
    self->Wrote(status, self->io.errmsg, false);
    cb(req, status);
  }

  void CompleteMetadataOnce() {
    if (!metadata_incomplete) return;
    auto done = CompleteMetadata(options.dir);
    if (done) metadata_incomplete = false;
  }

  // At the end of a turn of the loop: an engine whose writes failed, or that the library gave up
  // on, stops taking part: its instance is closed (its port with it) and the view says so.
  void HaltIfFailed() {
    if (!raft_open || !started) return;
    const bool gave_up = raft_state(&raft) == RAFT_UNAVAILABLE;
    if (!write_failed && !gave_up) return;
    std::string reason = storage_error;
    if (reason.empty()) reason = raft_errmsg(&raft);
    logger.Error(
        "raft: the consensus engine stopped; the node takes part again once it is opened anew",
        {{"reason", reason}});
    for (auto& [index, caller] : batched) caller.p->Answer(Fail(Error(kErrShutdown)));
    batched.clear();
    raft_open = false;
    halted = true;
    {
      std::lock_guard lock(view_mu);
      if (view) {
        view->state = StateName(RAFT_UNAVAILABLE);
        view->leader_id.clear();
        view->leader_address.clear();
        view->contacts.clear();
        view->halted = true;
        view->storage_error = storage_error;
      }
    }
    raft_close(&raft, [](struct raft* r) {
      auto* self = static_cast<Impl*>(r->data);
      raft_uv_close(&self->io);
      FreeTransport(&self->transport);
    });
  }

  // A leader that stepped down hears no more of the entries it had not applied: their callers
  // learn it now (a later leader may still commit them, as with any entry whose answer was
  // lost).
  void FailBatchedUnlessLeader() {
    if (batched.empty() || (raft_open && raft_state(&raft) == RAFT_LEADER)) return;
    Error lost = EngineError(raft_open ? RAFT_LEADERSHIPLOST : RAFT_SHUTDOWN);
    for (auto& [index, caller] : batched) caller.p->Answer(Fail(lost));
    batched.clear();
  }

  // ---- the engine's callbacks ----------------------------------------------------------------

  static int FsmApply(struct raft_fsm* fsm, const struct raft_buffer* buf, void** result) {
    auto* self = static_cast<Impl*>(fsm->data);
    *result = nullptr;
    // The engine records an entry as applied only after this returns, so the entry being
    // applied is the one after the last applied (the test pins this).
    std::uint64_t index = raft_last_applied(&self->raft) + 1;
    std::string_view data(static_cast<const char*>(buf->base), buf->len);
    while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
    if (data.starts_with(kNamesMagic)) {
      self->LearnRecord(data.substr(kNamesMagic.size()));
    } else {
      auto caller = self->batched.find(index);
      bool caller_waits = caller != self->batched.end() && caller->second.p->Reserve();
      self->sm->Apply(index, std::string(data), caller_waits);
    }
    self->AnswerApplied(index);
    return 0;
  }

  // A snapshot is the member names and the state machine's bytes, each behind its length, padded
  // to 8 bytes like every buffer the log writes. The names are taken on the loop thread, where
  // they live; the state machine's bytes are written on a worker thread.
  static int FsmSnapshot(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n) {
    auto* self = static_cast<Impl*>(fsm->data);
    if (auto st = self->sm->PrepareSnapshot(); !st) {
      self->logger.Info("raft: snapshot postponed", {{"reason", st.error()}});
      return RAFT_BUSY;
    }
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [id, name] : self->names) j[std::to_string(id)] = name;
    self->snapshot_names = j.dump();
    *bufs = nullptr;
    *n = 0;
    return 0;
  }

  static int FsmSnapshotAsync(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n) {
    auto* self = static_cast<Impl*>(fsm->data);
    auto state = self->sm->Snapshot();
    if (!state) {
      self->logger.Info("raft: snapshot postponed", {{"reason", state.error()}});
      return RAFT_BUSY;
    }
    std::string framed;
    PutLength(framed, self->snapshot_names);
    PutLength(framed, *state);
    framed.resize((framed.size() + 7) / 8 * 8, '\0');
    auto* array = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
    if (array == nullptr) return RAFT_NOMEM;
    array[0].base = raft_malloc(framed.size());
    array[0].len = framed.size();
    if (array[0].base == nullptr) {
      raft_free(array);
      return RAFT_NOMEM;
    }
    std::memcpy(array[0].base, framed.data(), framed.size());
    *bufs = array;
    *n = 1;
    return 0;
  }

  // The packaged disk I/O predates asynchronous work, which the engine needs to write a snapshot
  // off its loop; this runs the work on libuv's thread pool and answers on the loop thread.
  struct AsyncWork {
    uv_work_t work{};
    raft_io_async_work* req = nullptr;
    raft_io_async_work_cb cb = nullptr;
    int status = 0;
  };

  static int IoAsyncWork(struct raft_io*, struct raft_io_async_work* req,
                         raft_io_async_work_cb cb) {
    auto* w = new AsyncWork{.req = req, .cb = cb};
    w->work.data = w;
    int rc = uv_queue_work(
        &loop_owner->loop, &w->work,
        [](uv_work_t* work) {
          auto* w = static_cast<AsyncWork*>(work->data);
          w->status = w->req->work(w->req);
        },
        [](uv_work_t* work, int status) {
          auto* w = static_cast<AsyncWork*>(work->data);
          w->cb(w->req, status == 0 ? w->status : RAFT_CANCELED);
          delete w;
        });
    if (rc != 0) {
      delete w;
      return RAFT_IOERR;
    }
    return 0;
  }

  // A message goes out through a socket pair that the transport pumps through TLS; the pump
  // would otherwise see it only on the loop's next turn, after everything else that turn does
  // (on the leader: its own log write and the other followers' messages). On the loop thread.
  static int SendNow(struct raft_io* io, struct raft_io_send* req,
                     const struct raft_message* message, raft_io_send_cb cb) {
    Impl* self = loop_owner;
    if (message->type == RAFT_IO_REQUEST_VOTE && self->WithholdsVoteRequest()) {
      // Ends as a send that found no connection does: through its callback, after this returns.
      if (!self->Post([req, cb] { cb(req, RAFT_NOCONNECTION); })) cb(req, RAFT_NOCONNECTION);
      return 0;
    }
    int rc = self->io_send(io, req, message, cb);
    if (rc == 0) SendWritten(&self->transport, message->server_address);
    return rc;
  }

  // Every message a peer sends counts as contact with it; the engine hears it right after.
  static int StartHearing(struct raft_io* io, unsigned msecs, raft_io_tick_cb tick,
                          raft_io_recv_cb recv) {
    Impl* self = loop_owner;
    self->engine_recv = recv;
    return self->io_start(io, msecs, tick, &Impl::Hear);
  }

  static void Hear(struct raft_io* io, struct raft_message* message) {
    Impl* self = loop_owner;
    self->contacts.Heard(message->server_id, std::chrono::steady_clock::now());
    // A hand-over is an election this node would stand in at once; it carries no buffers.
    if (message->type == RAFT_IO_TIMEOUT_NOW && !self->standing.TakesHandOver()) {
      self->logger.Warn("raft: turned a leadership hand-over down; this node cannot apply entries",
                        {{"from", self->NameOf(message->server_id)}});
      return;
    }
    self->engine_recv(io, message);
  }

  // A vote request of this node's stays here while its state machine cannot apply and a voter
  // that can may still win (pre-vote keeps its term, so nobody is disrupted meanwhile).
  bool WithholdsVoteRequest() {
    const auto now = std::chrono::steady_clock::now();
    if (standing.MayStand(now)) {
      told_withheld = false;
      return false;
    }
    if (!told_withheld) {
      told_withheld = true;
      logger.Info("raft: not standing for election while this node cannot apply entries");
    }
    return true;
  }

  // On the loop thread, every tick: whether a leader is known.
  void NoteLeader() {
    if (!raft_open) return;
    raft_id id = 0;
    const char* addr = nullptr;
    raft_leader(&raft, &id, &addr);
    if (id != 0) standing.LeaderKnown(std::chrono::steady_clock::now());
  }

  // On the leader, every tick: which members answer it. A spare is sent nothing, so its silence
  // says nothing.
  void JudgeContacts() {
    const bool leading = raft_open && raft_state(&raft) == RAFT_LEADER;
    std::vector<MemberContact> now_judged;
    if (leading) {
      using WallTime = std::chrono::system_clock::duration;
      const auto now = std::chrono::steady_clock::now();
      // The same moment reads the same at every tick (followers compare what they are told),
      // unless the machine's clock was set since.
      const WallTime offset = std::chrono::system_clock::now().time_since_epoch() -
                              std::chrono::duration_cast<WallTime>(now.time_since_epoch());
      if (wall_offset == WallTime::zero() || offset - wall_offset > 1s ||
          wall_offset - offset > 1s) {
        wall_offset = offset;
      }
      auto at = [&](ContactTracker::Time t) {
        return std::chrono::system_clock::time_point(
            wall_offset + std::chrono::duration_cast<WallTime>(t.time_since_epoch()));
      };
      if (!judging) contacts.Begin(now);
      contacts.Heard(self_id, now);
      std::vector<std::uint64_t> ids;
      for (unsigned i = 0; i < raft.configuration.n; i++) {
        if (raft.configuration.servers[i].role != RAFT_SPARE) {
          ids.push_back(raft.configuration.servers[i].id);
        }
      }
      contacts.Judge(ids, now);
      for (std::uint64_t id : ids) {
        auto verdict = contacts.Of(id);
        if (!verdict) continue;
        MemberContact c{
            .id = NameOf(id), .answering = verdict->answering, .since = at(verdict->since)};
        if (verdict->last_contact) c.last_contact = at(*verdict->last_contact);
        now_judged.push_back(std::move(c));
      }
    }
    judging = leading;
    if (now_judged.empty() && judged.empty()) return;
    judged = std::move(now_judged);
    std::lock_guard lock(view_mu);
    if (view) view->contacts = judged;
  }

  // The engine owns no snapshot buffer of ours: they are freed here, kept or not.
  static int FsmSnapshotFinalize(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n) {
    auto* self = static_cast<Impl*>(fsm->data);
    if (*bufs != nullptr) {
      for (unsigned i = 0; i < *n; i++) raft_free((*bufs)[i].base);
      raft_free(*bufs);
    }
    *bufs = nullptr;
    *n = 0;
    self->sm->FinishSnapshot();
    return 0;
  }

  static void PutLength(std::string& out, std::string_view part) {
    std::uint64_t len = part.size();
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    out.append(part);
  }

  static bool TakeLength(std::string_view& in, std::string_view& part) {
    if (in.size() < 8) return false;
    std::uint64_t len = 0;
    for (int i = 0; i < 8; i++) {
      len |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    in.remove_prefix(8);
    if (in.size() < len) return false;
    part = in.substr(0, len);
    in.remove_prefix(len);
    return true;
  }

  static int FsmRestore(struct raft_fsm* fsm, struct raft_buffer* buf) {
    auto* self = static_cast<Impl*>(fsm->data);
    std::string_view in(static_cast<const char*>(buf->base), buf->len);
    std::string_view names_json, state;
    if (!TakeLength(in, names_json) || !TakeLength(in, state)) return RAFT_MALFORMED;
    self->LearnRecord(names_json);
    auto st = self->sm->Restore(std::string(state));
    if (!st) {
      self->logger.Error("raft: restoring a snapshot failed", {{"err", st.error()}});
      return RAFT_IOERR;
    }
    raft_free(buf->base);
    return 0;
  }

  // ---- life cycle ----------------------------------------------------------------------------

  void RunLoop() {
    loop_owner = this;
    // A peer that goes away mid-write must cost an error on that connection, not the process:
    // SIGPIPE goes to the writing thread, so blocking it here is enough.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }

  // On the loop thread: stops the engine, then every handle, which ends the loop.
  void Shutdown() {
    for (auto& [index, caller] : batched) caller.p->Answer(Fail(Error(kErrShutdown)));
    batched.clear();
    if (!raft_open) {
      // A halted engine's instance is closed (or closing) already.
      CloseHandles();
      return;
    }
    raft_open = false;
    raft_close(&raft, [](struct raft* r) {
      auto* self = static_cast<Impl*>(r->data);
      raft_uv_close(&self->io);
      FreeTransport(&self->transport);
      self->CloseHandles();
    });
  }

  // A follower keeps naming the last leader it heard until it stands for election itself, which
  // a nonvoter never does: one whose leader has been silent for several election timeouts knows
  // no leader.
  bool LeaderSilent() {
    if (raft_state(&raft) != RAFT_FOLLOWER) return false;
    const raft_time now = raft.io->time(raft.io);
    return now - raft.election_timer_start > 3 * static_cast<raft_time>(raft.election_timeout);
  }

  View BuildView() {
    View v;
    struct raft* r = &raft;
    v.state = StateName(raft_state(r));
    v.term = r->current_term;
    v.last_index = raft_last_index(r);
    v.commit_index = r->commit_index;
    v.last_applied = raft_last_applied(r);
    raft_id leader = 0;
    const char* addr = nullptr;
    raft_leader(r, &leader, &addr);
    if (leader != 0 && !LeaderSilent()) {
      v.leader_id = NameOf(leader);
      v.leader_address = addr != nullptr ? addr : "";
    }
    for (unsigned i = 0; i < r->configuration.n; i++) {
      const auto& srv = r->configuration.servers[i];
      // A spare neither votes nor receives the log; it is listed as a nonvoter.
      v.configuration.push_back({NameOf(srv.id), srv.address,
                                 srv.role == RAFT_VOTER ? Suffrage::kVoter : Suffrage::kNonvoter});
    }
    v.contacts = judged;
    v.storage_error = storage_error;
    v.halted = halted;
    return v;
  }

  // After every loop iteration: republish the view when something it shows has changed.
  void RefreshView() {
    HaltIfFailed();
    FailBatchedUnlessLeader();
    NudgeFollowers();
    if (!raft_open) return;
    raft_id leader = 0;
    const char* addr = nullptr;
    raft_leader(&raft, &leader, &addr);
    std::array<std::uint64_t, 8> key{
        static_cast<std::uint64_t>(raft_state(&raft)),
        raft.current_term,
        raft_last_index(&raft),
        raft.commit_index,
        raft_last_applied(&raft),
        LeaderSilent() ? 0 : leader,
        raft.configuration_index ^ (raft.configuration_uncommitted_index << 32),
        names.size()};
    if (key == view_key) return;
    // Every write moves only the three counters (entries 2 to 4): they are set in place, without
    // building the names and the configuration again.
    const bool counters_only = view_key[0] == key[0] && view_key[1] == key[1] &&
                               std::equal(key.begin() + 5, key.end(), view_key.begin() + 5);
    view_key = key;
    if (counters_only) {
      std::lock_guard lock(view_mu);
      if (view) {
        view->last_index = key[2];
        view->commit_index = key[3];
        view->last_applied = key[4];
        return;
      }
    }
    View v = BuildView();
    std::lock_guard lock(view_mu);
    view = std::move(v);
  }

  void CloseHandles() {
    {
      std::lock_guard lock(view_mu);
      view.reset();
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&refresh), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
    // Anything posted before the door closed is answered (as shut down) by the last drain.
    uv_close(reinterpret_cast<uv_handle_t*>(&wake),
             [](uv_handle_t* h) { static_cast<Impl*>(h->data)->Drain(); });
  }

  void Close() {
    {
      std::lock_guard lock(queue_mu);
      if (!accepting) {
        // Already closing or closed; wait for the thread of the first close.
      } else {
        accepting = false;
        queue.push_back([this] { Shutdown(); });
      }
    }
    if (thread.joinable()) {
      uv_async_send(&wake);
      if (thread.get_id() != std::this_thread::get_id()) thread.join();
    }
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

thread_local Engine::Impl* Engine::Impl::loop_owner = nullptr;

Engine::~Engine() { Close(); }

void Engine::Close() {
  if (impl_) impl_->Close();
}

Result<std::unique_ptr<Engine>> Engine::Open(Options options, StateMachine* sm,
                                             log::Logger logger) {
  if (options.node_id.empty()) return Failf("raft: a node id is required");
  if (options.bind_address.empty()) options.bind_address = options.address;
  if (auto split = SplitHostPort(options.bind_address); !split) return Fail(split.error());
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return Failf("raft: create {:?}: {}", options.dir, ec.message());
  // The library makes its first log segment only once the engine runs, and when that fails with
  // more than one write waiting for it, it releases a waiting write's entries twice and brings
  // the process down. It is handed only a directory where a segment fits; one without the room
  // is named in the refusal.
  if (auto room = ProbeWritable(options.dir, options.segment_size); !room) {
    return Fail(room.error());
  }

  auto impl = std::make_unique<Impl>();
  Impl* s = impl.get();
  s->options = options;
  s->sm = sm;
  s->logger = std::move(logger);
  s->self_id = NumericID(options.node_id);
  // A member answers the leader's heartbeats several times per election timeout: two timeouts
  // of silence are no delay on the way.
  s->contacts = ContactTracker(2 * options.election);
  s->standing = Standing(StalledStandAfter(options), std::chrono::steady_clock::now());
  s->LoadNames();
  if (!s->Learn(s->self_id, options.node_id)) return Fail(kErrIDCollision);

  if (int rc = uv_loop_init(&s->loop); rc != 0)
    return Failf("raft: event loop: {}", uv_strerror(rc));
  auto fail_loop = [&](Error err) -> Result<std::unique_ptr<Engine>> {
    uv_run(&s->loop, UV_RUN_DEFAULT);
    uv_loop_close(&s->loop);
    return Fail(std::move(err));
  };
  TransportOptions transport{.bind_address = options.bind_address,
                             .key = options.transport_key,
                             .cluster_id = options.cluster_id,
                             .handshake_timeout = options.handshake};
  if (auto st = InitTransport(&s->transport, &s->loop, std::move(transport), s->logger); !st) {
    return fail_loop(st.error());
  }
  if (int rc = raft_uv_init(&s->io, &s->loop, options.dir.c_str(), &s->transport); rc != 0) {
    Error err = EngineError(rc, s->io.errmsg);
    FreeTransport(&s->transport);
    return fail_loop(err);
  }
  raft_uv_set_segment_size(&s->io, options.segment_size);
  if (s->io.version < 2 || s->io.async_work == nullptr) {
    s->io.version = 2;
    s->io.async_work = &Impl::IoAsyncWork;
  }
  raft_uv_set_connect_retry_delay(&s->io, 200);
  s->WrapIO();
  s->fsm.version = 3;
  s->fsm.data = s;
  s->fsm.apply = &Impl::FsmApply;
  s->fsm.snapshot = &Impl::FsmSnapshot;
  s->fsm.snapshot_async = &Impl::FsmSnapshotAsync;
  s->fsm.snapshot_finalize = &Impl::FsmSnapshotFinalize;
  s->fsm.restore = &Impl::FsmRestore;
  if (int rc = raft_init(&s->raft, &s->io, &s->fsm, s->self_id, options.address.c_str()); rc != 0) {
    Error err = EngineError(rc, raft_errmsg(&s->raft));
    raft_uv_close(&s->io);
    FreeTransport(&s->transport);
    return fail_loop(err);
  }
  s->raft.data = s;
  s->raft_open = true;
  raft_set_election_timeout(&s->raft, static_cast<unsigned>(options.election.count()));
  raft_set_heartbeat_timeout(&s->raft, static_cast<unsigned>(options.heartbeat.count()));
  raft_set_snapshot_threshold(&s->raft, options.snapshot_threshold);
  raft_set_snapshot_trailing(&s->raft, options.snapshot_trailing);
  raft_set_pre_vote(&s->raft, true);

  s->wake.data = s;
  uv_async_init(&s->loop, &s->wake, [](uv_async_t* h) { static_cast<Impl*>(h->data)->Drain(); });
  s->tick.data = s;
  uv_timer_init(&s->loop, &s->tick);
  uv_timer_start(
      &s->tick,
      [](uv_timer_t* t) {
        auto* s = static_cast<Impl*>(t->data);
        s->PublishNames();
        s->JudgeContacts();
        s->NoteLeader();
        // Every 2 s: connections made from an address the machine gave up go.
        // (A halted engine's transport is gone.)
        if (++s->ticks % 8 == 0 && s->raft_open) DropConnectionsFromLostAddresses(&s->transport);
      },
      250, 250);
  s->refresh.data = s;
  uv_check_init(&s->loop, &s->refresh);
  uv_check_start(&s->refresh, [](uv_check_t* h) { static_cast<Impl*>(h->data)->RefreshView(); });
  s->view = s->BuildView();
  s->thread = std::thread([s] { s->RunLoop(); });
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Result<bool> Engine::Bootstrap(const std::vector<Server>& servers) {
  Impl* s = impl_.get();
  return s->Call<bool>(
      [s, servers](const Promise<bool>& p) {
        struct raft_configuration conf;
        raft_configuration_init(&conf);
        for (const Server& srv : servers) {
          std::uint64_t id = NumericID(srv.id);
          if (!s->Learn(id, srv.id)) {
            raft_configuration_close(&conf);
            p->set_value(Fail(WrapAs(
                kErrIDCollision, "raft: member id " + srv.id + " collides with " + s->NameOf(id),
                Error("collision"))));
            return;
          }
          if (int rc = raft_configuration_add(&conf, id, srv.address.c_str(), Role(srv.suffrage));
              rc != 0) {
            raft_configuration_close(&conf);
            p->set_value(Fail(EngineError(rc, "member " + srv.id)));
            return;
          }
        }
        s->SaveNames();
        int rc = raft_bootstrap(&s->raft, &conf);
        raft_configuration_close(&conf);
        if (rc == RAFT_CANTBOOTSTRAP) {
          p->set_value(false);
        } else if (rc != 0) {
          p->set_value(Fail(EngineError(rc, raft_errmsg(&s->raft))));
        } else {
          p->set_value(true);
        }
      },
      30s);
}

Status Engine::Start() {
  Impl* s = impl_.get();
  auto r = s->Call<bool>(
      [s](const Promise<bool>& p) {
        if (int rc = raft_start(&s->raft); rc != 0) {
          // The library words a port another program holds as a bare I/O error: the transport
          // kept the cause.
          std::string detail = raft_errmsg(&s->raft);
          if (detail.empty() || detail == raft_strerror(rc)) detail = s->transport.errmsg;
          p->set_value(Fail(EngineError(rc, detail)));
          return;
        }
        s->started = true;
        p->set_value(true);
      },
      60s);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::uint64_t> Engine::Apply(std::string data, std::chrono::nanoseconds accept,
                                    bool followers_wait) {
  return impl_->Propose(std::move(data), followers_wait, accept);
}

namespace {

// One membership request on the loop thread, answered when the engine reports its outcome.
struct ChangeReq {
  struct raft_change req;
  Promise<bool> p;
  static void Done(struct raft_change* req, int status) {
    auto* r = static_cast<ChangeReq*>(req->data);
    if (status == 0) {
      r->p->set_value(true);
    } else {
      r->p->set_value(Fail(EngineError(status)));
    }
    delete r;
  }
};

}  // namespace

// Runs one change, retrying while the engine is busy with another one, until the deadline.
static Status RunChange(Engine::Impl* s,
                        std::function<int(struct raft*, struct raft_change*)> start,
                        std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ns) return Fail(kErrTimeout);
    auto r = s->Call<bool>(
        [s, start](const Promise<bool>& p) {
          auto* r = new ChangeReq{{}, p};
          r->req.data = r;
          if (int rc = start(&s->raft, &r->req); rc != 0) {
            delete r;
            p->set_value(Fail(EngineError(rc, raft_errmsg(&s->raft))));
          }
        },
        left);
    if (r) return Ok();
    if (!r.error().Is(kErrBusy)) return Fail(r.error());
    std::this_thread::sleep_for(kChangeRetry);
  }
}

Status Engine::Add(const std::string& id, const std::string& address, Suffrage suffrage,
                   std::chrono::nanoseconds timeout) {
  Impl* s = impl_.get();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(s->change_mu);
  std::uint64_t num = NumericID(id);
  // Learn the name (refusing a collision) and see whether the member is already there.
  auto known = s->Call<int>(
      [s, num, id](const Promise<int>& p) {
        if (!s->Learn(num, id)) {
          p->set_value(Fail(WrapAs(kErrIDCollision,
                                   "raft: member id " + id + " collides with " + s->NameOf(num),
                                   Error("collision"))));
          return;
        }
        s->SaveNames();
        for (unsigned i = 0; i < s->raft.configuration.n; i++) {
          if (s->raft.configuration.servers[i].id == num) {
            p->set_value(s->raft.configuration.servers[i].role);
            return;
          }
        }
        p->set_value(-1);
      },
      deadline - std::chrono::steady_clock::now());
  if (!known) return Fail(known.error());
  int want = Role(suffrage);
  if (*known == want) return Ok();
  if (*known < 0) {
    // Name the member in the log first, so every node knows whom the new number stands for.
    auto named =
        s->Propose(s->NamesRecord({num}), false, deadline - std::chrono::steady_clock::now());
    if (!named) return Fail(named.error());
    auto added = RunChange(
        s,
        [num, address](struct raft* r, struct raft_change* req) {
          return raft_add(r, req, num, address.c_str(), &ChangeReq::Done);
        },
        deadline);
    if (!added) return added;
  }
  auto assigned = RunChange(
      s,
      [num, want](struct raft* r, struct raft_change* req) {
        return raft_assign(r, req, num, want, &ChangeReq::Done);
      },
      deadline);
  // Brought in by this call and refused its role because it never answered: it goes again, on
  // a budget of its own since the caller's may be spent. One merely slow to catch up may still
  // get its role after the caller stopped waiting, and stays.
  if (assigned || *known >= 0 || !assigned.error().Is(kErrUnreachable)) return assigned;
  auto removed = RunChange(
      s,
      [num](struct raft* r, struct raft_change* req) {
        return raft_remove(r, req, num, &ChangeReq::Done);
      },
      std::chrono::steady_clock::now() + kUndoLimit);
  if (!removed) {
    return Fail(Wrap("removing the member again failed (" + removed.error().Message() + ")",
                     assigned.error()));
  }
  return assigned;
}

Status Engine::Assign(const std::string& id, Suffrage suffrage, std::chrono::nanoseconds timeout) {
  Impl* s = impl_.get();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(s->change_mu);
  std::uint64_t num = NumericID(id);
  int want = Role(suffrage);
  auto st = RunChange(
      s,
      [num, want](struct raft* r, struct raft_change* req) {
        return raft_assign(r, req, num, want, &ChangeReq::Done);
      },
      deadline);
  // Asking for the role a member already has changes nothing, which is what was asked.
  if (!st && st.error().Message().find(raft_strerror(RAFT_BADROLE)) != std::string::npos) {
    return Ok();
  }
  return st;
}

Status Engine::Remove(const std::string& id, std::chrono::nanoseconds timeout) {
  Impl* s = impl_.get();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(s->change_mu);
  std::uint64_t num = NumericID(id);
  return RunChange(
      s,
      [num](struct raft* r, struct raft_change* req) {
        return raft_remove(r, req, num, &ChangeReq::Done);
      },
      deadline);
}

namespace {

// A member of the configuration as the leader holds it; role -1 when it is none.
struct MemberAt {
  int role = -1;
  std::string address;
};

Result<MemberAt> FindMember(Engine::Impl* s, std::uint64_t num, std::chrono::nanoseconds timeout) {
  return s->Call<MemberAt>(
      [s, num](const Promise<MemberAt>& p) {
        for (unsigned i = 0; i < s->raft.configuration.n; i++) {
          const auto& srv = s->raft.configuration.servers[i];
          if (srv.id == num) {
            p->set_value(MemberAt{srv.role, srv.address});
            return;
          }
        }
        p->set_value(MemberAt{});
      },
      timeout);
}

}  // namespace

Status Engine::Readdress(const std::string& id, const std::string& address,
                         std::chrono::nanoseconds timeout) {
  Impl* s = impl_.get();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t num = NumericID(id);
  if (num == s->self_id) return Failf("raft: a node cannot re-address itself; transfer first");
  auto found = FindMember(s, num, timeout);
  if (!found) return Fail(found.error());
  if (found->role < 0) return Failf("raft: {:?} is not a member", id);
  if (found->address == address) return Ok();
  if (auto st = Remove(id, deadline - std::chrono::steady_clock::now()); !st) return st;
  Suffrage suffrage = found->role == RAFT_VOTER ? Suffrage::kVoter : Suffrage::kNonvoter;
  auto added = Add(id, address, suffrage, deadline - std::chrono::steady_clock::now());
  // A connection to the old address may hang on where the address went away without a reset;
  // the member is reached at its new one only once that connection is gone.
  (void)s->Call<bool>(
      [s, old = found->address](const Promise<bool>& p) {
        DropConnectionsTo(&s->transport, old);
        p->set_value(true);
      },
      std::chrono::seconds(2));
  if (added) return added;
  return PutBack(id, address, found->address, added.error());
}

Status Engine::PutBack(const std::string& id, const std::string& address,
                       const std::string& old_address, const Error& why) {
  // The removal committed and the member is out, or at its new address without its role: a
  // node that stopped halfway through its move comes back where it was before, and would find
  // itself outside the cluster. It goes back there as a nonvoter, which needs no answer from
  // it; a voter that does not answer would count against every majority. The membership
  // manager gives it its vote again once it answers there.
  Impl* s = impl_.get();
  const auto deadline = std::chrono::steady_clock::now() + kPutBackLimit;
  const std::uint64_t num = NumericID(id);
  auto now = FindMember(s, num, kPutBackLimit);
  if (!now) {
    return Fail(
        Wrap("raft: reading the membership back failed (" + now.error().Message() + ")", why));
  }
  // It took its role after all, later than the caller waited.
  if (now->role == RAFT_VOTER && now->address == address) return Ok();
  if (now->role >= 0 && now->address != old_address) {
    if (auto out = Remove(id, deadline - std::chrono::steady_clock::now()); !out) {
      return Fail(Wrap(
          fmt::format("raft: taking the member off {} failed ({})", address, out.error().Message()),
          why));
    }
  }
  if (auto back =
          Add(id, old_address, Suffrage::kNonvoter, deadline - std::chrono::steady_clock::now());
      !back) {
    return Fail(Wrap(fmt::format("raft: putting the member back at {} failed ({})", old_address,
                                 back.error().Message()),
                     why));
  }
  return Fail(WrapAs(kErrPutBack,
                     fmt::format("raft: {} did not take its new address {} ({}); it is back at {} "
                                 "as a nonvoter",
                                 id, address, why.Message(), old_address),
                     why));
}

Status Engine::Transfer(std::chrono::nanoseconds timeout) { return TransferToNumber(0, timeout); }

Status Engine::TransferTo(const std::string& id, std::chrono::nanoseconds timeout) {
  return TransferToNumber(NumericID(id), timeout);
}

void Engine::SetStalled(bool stalled) {
  Impl* s = impl_.get();
  s->Post([s, stalled] {
    if (!s->standing.SetStalled(stalled)) return;
    if (stalled) {
      s->logger.Warn(
          "raft: this node cannot apply entries; it stands for election only when no leader "
          "comes, and turns hand-overs down");
    } else {
      s->logger.Info("raft: this node applies entries again; it stands for election as before");
    }
  });
}

Status Engine::TransferToNumber(std::uint64_t target, std::chrono::nanoseconds timeout) {
  Impl* s = impl_.get();
  auto r = s->Call<bool>(
      [s, target](const Promise<bool>& p) {
        struct Req {
          struct raft_transfer req;
          Promise<bool> p;
          Impl* s;
        };
        auto* r = new Req{{}, p, s};
        r->req.data = r;
        int rc = raft_transfer(&s->raft, &r->req, target, [](struct raft_transfer* req) {
          auto* r = static_cast<Req*>(req->data);
          raft_id leader = 0;
          const char* addr = nullptr;
          raft_leader(&r->s->raft, &leader, &addr);
          if (leader == r->s->self_id) {
            r->p->set_value(Fail(Error("raft: leadership did not move")));
          } else {
            r->p->set_value(true);
          }
          delete r;
        });
        if (rc != 0) {
          delete r;
          p->set_value(Fail(EngineError(rc, raft_errmsg(&s->raft))));
        }
      },
      timeout);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<View> Engine::Read() const {
  Impl* s = impl_.get();
  std::lock_guard lock(s->view_mu);
  if (!s->view) return Fail(kErrShutdown);
  return *s->view;
}

}  // namespace keldra::raft
