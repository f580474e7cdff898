/*
 * In-memory doubles for the engine's configuration store, host source and replicator, which tests
 * steer and inspect through public members. The configuration and host fakes hold their mutex
 * during each call, so a test that touches their data while other threads run has to take mu as
 * well. The replicator has no lock; it records what was submitted and can pass it on to a
 * repository, as if the change had been committed and applied.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gateway/engine/config.h"
#include "gateway/model/repository.h"

// Stand-ins for the cluster's parts in the engine's tests.
namespace keldra::gateway::engine {

class MemoryConfig final : public ConfigStore {
 public:
  Result<std::string> Get(const Context&) const override {
    std::lock_guard lock(mu);
    return value;
  }
  Status Set(const Context&, std::string_view text) const override {
    std::lock_guard lock(mu);
    // A non-empty fail is not used up: every Set returns it and leaves value alone until the test
    // clears it.
    if (!fail.Message().empty()) return Fail(fail);
    value = std::string(text);
    return Ok();
  }
  // Mutable because the interface declares Set const, yet it has to lock and store.
  mutable std::mutex mu;
  mutable std::string value;
  Error fail{""};
};

class FakeHosts final : public HostSource {
 public:
  Result<cluster::hosts::Host> ByID(const Context&, std::uint64_t id) const override {
    std::lock_guard lock(mu);
    for (const auto& h : hosts) {
      if (h.ID == id) return h;
    }
    return Failf("record not found");
  }
  Result<cluster::hosts::Host> ByMAC(const Context&, std::string_view mac) const override {
    std::lock_guard lock(mu);
    for (const auto& h : hosts) {
      // Compares exactly, so the case of the letters in a test's MAC address matters.
      if (h.MacAddress == mac) return h;
    }
    return Failf("record not found");
  }
  Result<std::vector<cluster::hosts::Host>> List(const Context&) const override {
    std::lock_guard lock(mu);
    return hosts;
  }
  mutable std::mutex mu;
  std::vector<cluster::hosts::Host> hosts;
};

class FakeReplicator final : public Replicator {
 public:
  bool Enabled() const override { return enabled; }
  Status SubmitGatewayRouteUpsert(const Context& ctx, const Route& route) override {
    // Fails one submission only: the exchange empties next as it returns it. This comes before
    // Refuses, so such a failure does not use up the countdown.
    if (!next.Message().empty()) return Fail(std::exchange(next, Error("")));
    if (Refuses()) return Failf("not committed");
    upserts.push_back(route);
    // The route is recorded before it is applied, so it stays in upserts even when the repository
    // returns an error. Without a repository the submission simply succeeds.
    return apply_to != nullptr ? apply_to->Upsert(ctx, route) : Ok();
  }
  Status SubmitGatewayRouteDelete(const Context& ctx, std::string_view route_id) override {
    if (!next.Message().empty()) return Fail(std::exchange(next, Error("")));
    // Deletes do not consult the countdown; only next can make them fail before they are recorded.
    deletes.emplace_back(route_id);
    return apply_to != nullptr ? apply_to->DeleteByRouteID(ctx, route_id) : Ok();
  }
  Status SubmitGatewayBlockUpsert(const Context& ctx, const Block& block) override {
    if (!next.Message().empty()) return Fail(std::exchange(next, Error("")));
    if (Refuses()) return Failf("not committed");
    block_upserts.push_back(block);
    return blocks_to != nullptr ? blocks_to->UpsertBlock(ctx, block) : Ok();
  }
  Status SubmitGatewayBlockDelete(const Context& ctx, std::string_view block_id) override {
    if (!next.Message().empty()) return Fail(std::exchange(next, Error("")));
    block_deletes.emplace_back(block_id);
    return blocks_to != nullptr ? blocks_to->DeleteBlockByBlockID(ctx, block_id) : Ok();
  }
  // Whether this upsert is the one `upserts_before_failure` announced, which then fails.
  bool Refuses() {
    if (upserts_before_failure < 0) return false;
    // The old value is tested, then lowered. Starting at 2, two upserts pass, the third fails, and
    // the counter rests at -1, where none fails. Routes and blocks share the count.
    return upserts_before_failure-- == 0;
  }
  bool enabled = false;
  Error next{""};
  // Upserts that go through before one fails (once); -1: none fails.
  int upserts_before_failure = -1;
  Repository* apply_to = nullptr;
  BlockRepository* blocks_to = nullptr;
  std::vector<Block> block_upserts;
  std::vector<std::string> block_deletes;
  std::vector<Route> upserts;
  std::vector<std::string> deletes;
};

}  // namespace keldra::gateway::engine
