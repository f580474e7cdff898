#pragma once

#include <string>
#include <vector>

// What the consensus layer is told at start: filled from the environment by the configuration
// loader and handed to the node by the composition root.
namespace keldra::cluster::raft {

struct RaftPeer {
  std::string ID;
  std::string Addr;

  bool operator==(const RaftPeer&) const = default;
};

struct RaftBridgeConfig {
  bool Enabled = false;
  std::vector<std::string> RemoteSeeds;
  std::string SharedSecret;
  // "push", "receive" or "both".
  std::string Mode = "both";
};

struct RaftConfig {
  bool Enabled = false;
  std::string ClusterID;
  std::string NodeID;
  std::string BindAddr;
  std::string AdvertiseAddr;
  std::string DataDir;
  bool Bootstrap = false;
  std::vector<RaftPeer> Peers;
  std::string AdvertiseURL;
  // The cluster transport key as 64 hex digits, for nodes that form a cluster from their
  // settings alone; empty: made by the bootstrapping node and handed over by the join.
  std::string TransportKey;
  RaftBridgeConfig Bridge;
  // Entries between snapshots and entries kept behind one; 0 keeps the engine's defaults (4096
  // and 8192). Not a setting: tests lower them to make snapshots happen.
  unsigned SnapshotThreshold = 0;
  unsigned SnapshotTrailing = 0;
};

}  // namespace keldra::cluster::raft
