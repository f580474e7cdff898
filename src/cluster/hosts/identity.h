#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/hosts/entities.h"

// The identity rules that every writer of table hosts shares. The MAC address is a machine's key
// across nodes and clusters; these functions decide when two reports are one machine and what a
// newcomer whose MAC is taken is called instead.
namespace keldra::cluster::hosts {

// A connector-only row younger than this takes a new MAC and name at once; an older one waits
// for an administrator.
inline constexpr std::chrono::seconds kSettlePeriod{600};

// Six pairs of hexadecimal digits of either case separated by colons, and nothing else.
bool IsWellFormedMAC(std::string_view mac);
// The one stored form of a MAC: lower case.
std::string CanonicalMAC(std::string_view mac);
// The last five characters of a MAC, or the whole MAC when it is shorter.
std::string MACTail(std::string_view mac);

// "b2:" and five bytes of the SHA-256 digest of the parts joined with "|". Always well-formed.
std::string SyntheticMAC(const std::vector<std::string>& parts);
// The synthetic MAC of an agent host whose MAC is held by row 1: ("agent", the first non-empty of
// host id, hardware UUID and name, origin cluster).
std::string AgentSyntheticMAC(const HostInfo& info);
// The synthetic MAC of a connector host whose MAC is taken or empty.
std::string ConnectorSyntheticMAC(std::string_view origin_cluster, std::string_view external_id,
                                  std::string_view name);

// Whether a stored host carries a MAC that stands in for a real one: malformed, or the connector
// synthetic MAC of its own origin, external id and name (with or without the free-name suffix).
// False for an absent host.
bool IsPlaceholderMAC(const Host* host);

// The connector's path of a machine without the connector type and fingerprint
// ("proxmox:cluster/lab/qemu/101" gives "lab/qemu/101").
std::string ExternalIDSuffix(std::string_view external_id);

// The source of a row once a reporter ("agent" or "connector") is added to it; an empty stored
// source reads as "agent".
std::string MergeSource(std::string_view stored, std::string_view reporter);
// A row that only a connector reports.
bool IsConnectorOnly(const Host& host);
// "running" and "online".
bool IsAliveGuestStatus(std::string_view status);

// The boot time to store: a reported time replaces the stored one after a reboot, not for a
// drift of up to 2 seconds, and never when it is zero or negative.
std::int64_t ApplyBootTime(std::int64_t stored, std::int64_t reported);

// Whether a report carries a host id or a hardware UUID, and whether a row does.
bool HasIdentity(const HostInfo& info);
bool HasIdentity(const Host& host);
// The same machine: equal non-empty host ids, or equal non-empty hardware UUIDs.
bool IsSameMachine(const HostInfo& info, const Host& host);

// Key of a pending change: one per machine and reporting source (16 hexadecimal characters).
std::string PendingChangeID(std::string_view mac, std::string_view source);
// Fingerprint of held-back changes over their fields and new values, independent of order and
// of the old values (64 hexadecimal characters).
std::string PendingChangesFingerprint(const std::vector<PendingFieldChange>& changes);

struct FrozenIdentity {
  ConnectorHostInfo Info;                   // what the connector may write
  std::vector<PendingFieldChange> Changes;  // what waits for approval, a MAC change first
};

// Holds back the MAC and name changes of a settled connector-only row. Other rows, and a
// missing row, pass the report through unchanged.
FrozenIdentity FreezeIdentity(const Host* stored, TimePoint now, const ConnectorHostInfo& incoming);

}  // namespace keldra::cluster::hosts
