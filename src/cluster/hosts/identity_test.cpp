/*
 * Pins down the identity rules, then the JSON forms, the conflict error and the table layout of
 * the host types. Most tests walk a local table of cases and print the failing input or label, so
 * a new rule usually needs just another row. Several expected digests are written out as literals
 * rather than recomputed, which makes a change in how keys are derived show up even when the
 * functions still agree with each other. The freeze and JSON tests share one fixed instant, so
 * their results do not depend on the clock.
 */
#include "cluster/hosts/identity.h"

#include <gtest/gtest.h>

#include "cluster/hosts/entities.h"

namespace keldra::cluster::hosts {
namespace {

using namespace std::chrono_literals;

// The expected timestamps in the JSON tests are this instant written out, so changing it means
// changing those strings too.
const TimePoint kT0 = TimePoint{} + 1'765'720'000s;

// The literals fix the joined text as well as the hash: the first case digests "agent|abc|" and
// keeps the trailing separator of its empty last part. If these values moved, IsPlaceholderMAC
// would stop recognising connector MACs already stored in rows.
TEST(SyntheticMACTest, DigestsOfKnownParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{"agent", "abc", ""}, "b2:96:5f:f5:0a:f9"},
      {{"", "proxmox:cluster/lab/qemu/101", "web01"}, "b2:de:d8:5f:22:cf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyntheticMAC(c.parts), c.want);
    EXPECT_EQ(SyntheticMAC(c.parts), SyntheticMAC(c.parts));
    EXPECT_TRUE(IsWellFormedMAC(SyntheticMAC(c.parts)));
  }
  // The wrapper must pass origin, external id and name in that order, with an empty origin still
  // taking its place, to reach the same digest as the second case.
  EXPECT_EQ(ConnectorSyntheticMAC("", "proxmox:cluster/lab/qemu/101", "web01"),
            "b2:de:d8:5f:22:cf");
}

// The first three cases reach "abc" through the host id, the hardware UUID and the name in turn,
// so all digest the same text. The first also carries a different UUID and name, which shows that
// the later choices are ignored. An origin cluster changes the digest, and an entirely empty
// report still gets a MAC.
TEST(SyntheticMACTest, AgentPartsTakeTheFirstIdentityPresent) {
  struct Case {
    HostInfo info;
    std::string want;
  } cases[] = {
      {{.Name = "n", .HostID = "abc", .HardwareUUID = "u"}, "b2:96:5f:f5:0a:f9"},
      {{.Name = "n", .HardwareUUID = "abc"}, "b2:96:5f:f5:0a:f9"},
      {{.Name = "abc"}, "b2:96:5f:f5:0a:f9"},
      {{.OriginCluster = "c2", .Name = "abc"}, SyntheticMAC({"agent", "abc", "c2"})},
      {{}, SyntheticMAC({"agent", "", ""})},
  };
  for (const Case& c : cases) EXPECT_EQ(AgentSyntheticMAC(c.info), c.want) << c.info.Name;
}

// Several bad inputs are exactly 17 characters long, so the length check alone would let them
// through: the dashed form, the one ending in "g", and "aabb:cc:dd:ee:ff:", which has a digit at
// index 2 where a colon must be. The leading space and the trailing newline show that nothing is
// trimmed.
TEST(MACFormTest, WellFormedIsSixColonSeparatedHexPairs) {
  struct Case {
    std::string mac;
    bool want;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", true},  {"AA:bB:09:dd:ee:FF", true},     {"aa-bb-cc-dd-ee-ff", false},
      {"aa:bb:cc:dd:ee", false},    {"aa:bb:cc:dd:ee:ff:00", false}, {"", false},
      {"aa:bb:cc:dd:ee:fg", false}, {" aa:bb:cc:dd:ee:ff", false},   {"aa:bb:cc:dd:ee:ff\n", false},
      {"aabb:cc:dd:ee:ff:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWellFormedMAC(c.mac), c.want) << c.mac;
}

TEST(MACFormTest, TailIsLastFiveCharacters) {
  EXPECT_EQ(MACTail("aa:bb:cc:dd:ee:ff"), "ee:ff");
  // Input shorter than five characters comes back whole.
  EXPECT_EQ(MACTail("abc"), "abc");
  EXPECT_EQ(MACTail(""), "");
}

// A "b2:" prefix alone does not make a placeholder. The MAC must equal the one recomputed from the
// row's own origin, external id and name, so changing the name or origin, or leaving out the
// external id, gives false. An agent's synthetic MAC is not a placeholder either, because it is
// built from other parts.
TEST(PlaceholderMACTest, Cases) {
  const std::string ext = "proxmox:cluster/lab/qemu/101";
  // This is the "b2:de:d8:5f:22:cf" pinned in SyntheticMACTest; the upper-case case below spells
  // it out by hand and has to follow if the digest changes.
  const std::string synthetic = ConnectorSyntheticMAC("", ext, "web01");
  struct Case {
    const char* what;
    Host host;
    bool want;
  } cases[] = {
      {"empty", {.Name = "web01", .MacAddress = ""}, true},
      {"dashes", {.Name = "web01", .MacAddress = "aa-bb-cc-dd-ee-01"}, true},
      {"five octets", {.Name = "web01", .MacAddress = "aa:bb:cc:dd:ee"}, true},
      {"real adapter",
       {.Name = "web01", .MacAddress = "bc:24:11:00:00:01", .ExternalID = ext},
       false},
      {"own synthetic", {.Name = "web01", .MacAddress = synthetic, .ExternalID = ext}, true},
      {"own synthetic in upper case",
       {.Name = "web01", .MacAddress = "B2:DE:D8:5F:22:CF", .ExternalID = ext},
       true},
      {"synthetic of the name before the free-name suffix",
       {.Name = "web01 [lab/qemu/101]", .MacAddress = synthetic, .ExternalID = ext},
       true},
      {"synthetic of another name",
       {.Name = "web02", .MacAddress = synthetic, .ExternalID = ext},
       false},
      {"synthetic of another origin",
       {.Name = "web01", .MacAddress = synthetic, .ExternalID = ext, .OriginCluster = "c2"},
       false},
      {"b2 without external id", {.Name = "web01", .MacAddress = synthetic}, false},
      {"agent synthetic",
       {.Name = "web01", .MacAddress = AgentSyntheticMAC({.HostID = "abc"}), .ExternalID = ext},
       false},
  };
  // The absent host is checked apart from the table, whose loop takes the address of a real Host
  // in each case.
  EXPECT_FALSE(IsPlaceholderMAC(nullptr));
  for (const Case& c : cases) EXPECT_EQ(IsPlaceholderMAC(&c.host), c.want) << c.what;
}

// The two cuts are independent: "a/b/c" has no colon but still loses its first segment, and
// "pbs:fingerprint" has no slash and keeps all that follows the colon. Nothing is left of
// "proxmox:fp/", so callers can get an empty string from non-empty input.
TEST(ExternalIDSuffixTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"proxmox:cluster/lab/qemu/101", "lab/qemu/101"},
      {"plain", "plain"},
      {"", ""},
      {"pbs:fingerprint", "fingerprint"},
      {"a/b/c", "b/c"},
      {"x:y:z/w", "w"},
      {"proxmox:fp/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExternalIDSuffix(c.in), c.want) << c.in;
}

// The table pairs each of the four stored values with both reporters. Once a row is
// "agent+connector" it stays so, and an empty stored source behaves exactly like "agent".
TEST(SourceTest, MergeAndConnectorOnly) {
  struct Case {
    std::string stored, reporter, want;
  } cases[] = {
      {"", "agent", "agent"},
      {"", "connector", "agent+connector"},
      {"agent", "agent", "agent"},
      {"agent", "connector", "agent+connector"},
      {"connector", "connector", "connector"},
      {"connector", "agent", "agent+connector"},
      {"agent+connector", "connector", "agent+connector"},
      {"agent+connector", "agent", "agent+connector"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MergeSource(c.stored, c.reporter), c.want) << c.stored << " + " << c.reporter;
  }
  EXPECT_TRUE(IsConnectorOnly({.Source = "connector"}));
  // An empty source reads as "agent", so such a row does not count as connector-only and its
  // identity is not frozen.
  EXPECT_FALSE(IsConnectorOnly({.Source = ""}));
  EXPECT_FALSE(IsConnectorOnly({.Source = "agent+connector"}));
}

// The limit is tested on both sides of the stored value: 998 and 1002 keep 1000, while 997 and
// 1003 replace it. A stored value of zero or below counts as unknown and yields to any positive
// report.
TEST(BootTimeTest, ReplacedOnRebootNotOnDrift) {
  struct Case {
    std::int64_t stored, reported, want;
  } cases[] = {
      {1000, 1002, 1000}, {1000, 998, 1000}, {1000, 1003, 1003}, {1000, 997, 997},
      {1000, 0, 1000},    {1000, -5, 1000},  {0, 500, 500},      {-1, 500, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyBootTime(c.stored, c.reported), c.want) << c.stored << " <- " << c.reported;
  }
}

// Two empty ids compare equal as strings, yet must not match, or all machines without ids would
// collapse into one. A matching hardware UUID is enough even when the row has a host id that the
// report lacks.
TEST(IdentityTest, SameMachineNeedsAnEqualNonEmptyKey) {
  struct Case {
    HostInfo info;
    Host host;
    bool want;
  } cases[] = {
      {{.HostID = "h1"}, {.SystemHostID = "h1"}, true},
      {{.HardwareUUID = "u1"}, {.SystemHostID = "x", .HardwareUUID = "u1"}, true},
      {{.HostID = "h1", .HardwareUUID = "u1"}, {.SystemHostID = "h2", .HardwareUUID = "u2"}, false},
      {{}, {}, false},
      {{.HostID = ""}, {.SystemHostID = ""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSameMachine(c.info, c.host), c.want);
}

TEST(PendingChangeTest, IDAndFingerprint) {
  // The id is cut from the digest of the lower-case MAC, "|" and the source, so both spellings
  // give one key, while another source for the same machine gives a different one.
  EXPECT_EQ(PendingChangeID("AA:BB:CC:DD:EE:01", "proxmox"), "5310b4ecd910fe65");
  EXPECT_EQ(PendingChangeID("aa:bb:cc:dd:ee:01", "proxmox"), "5310b4ecd910fe65");
  EXPECT_NE(PendingChangeID("aa:bb:cc:dd:ee:01", "pbs"), "5310b4ecd910fe65");

  // This is the digest of "mac_address=bc:24:11:00:00:02", a NUL byte and "name=web02", the order
  // the fields take after sorting.
  const std::string want = "1e4b120858130b3d2da29f9d788ffde82a8781241f31129dd8f6b703abd5fd31";
  PendingFieldChange name{.Field = "name", .Old = "anything", .New = "web02"};
  PendingFieldChange mac{.Field = "mac_address", .Old = "x", .New = "bc:24:11:00:00:02"};
  EXPECT_EQ(PendingChangesFingerprint({name, mac}), want);
  EXPECT_EQ(PendingChangesFingerprint({mac, name}), want);
  // Old values stay out of the digest, so a changed stored value leaves the fingerprint alone; the
  // new value set next must alter it.
  mac.Old = "something else";
  EXPECT_EQ(PendingChangesFingerprint({mac, name}), want);
  mac.New = "bc:24:11:00:00:03";
  EXPECT_NE(PendingChangesFingerprint({mac, name}), want);
}

// The cases fix both sides of the settle period: at 599 seconds the row takes a new MAC and name,
// at exactly 600 it holds both back. They also show that the report is not normalised on the way
// through: a MAC differing only in letter case keeps the reported spelling, and an empty MAC stays
// empty rather than being filled from the row.
TEST(FreezeIdentityTest, Cases) {
  const std::string ext = "proxmox:fp/lab/qemu/101";
  // A connector-only row with a real MAC, created at kT0; the variants below each change one field
  // of it, so a differing result can be traced to that field.
  const Host row{.Name = "web01",
                 .MacAddress = "bc:24:11:00:00:01",
                 .Source = "connector",
                 .ExternalID = ext,
                 .CreatedAt = kT0};
  // The external id is the same in every report, because the loop checks that freezing leaves it
  // alone.
  auto report = [&](std::string name, std::string mac) {
    ConnectorHostInfo info;
    info.Name = std::move(name);
    info.MacAddress = std::move(mac);
    info.ExternalID = ext;
    return info;
  };
  Host placeholder = row;
  // Built from the row's own external id and name with an empty origin, which is what makes
  // IsPlaceholderMAC accept it. That lets a real MAC replace it after 48 hours without approval.
  placeholder.MacAddress = ConnectorSyntheticMAC("", ext, "web01");
  Host suffixed = row;
  // The connector still reports plain "web01" for this row. The result carries that reported name,
  // not the suffixed one, and no change is recorded.
  suffixed.Name = "web01 [lab/qemu/101]";
  Host agent = row;
  agent.Source = "agent";
  Host both = row;
  // As soon as an agent reports the machine too, the row is no longer connector-only and nothing
  // is held back.
  both.Source = "agent+connector";

  using Changes = std::vector<PendingFieldChange>;
  struct Case {
    const char* what;
    // Null stands for a machine that has no row yet.
    const Host* stored;
    TimePoint now;
    ConnectorHostInfo in;
    std::string want_mac, want_name;
    Changes want_changes;
  } cases[] = {
      {"young row takes both",
       &row,
       kT0 + 599s,
       report("web02", "bc:24:11:00:00:02"),
       "bc:24:11:00:00:02",
       "web02",
       {}},
      {"settled row holds both, MAC first", &row, kT0 + 600s, report("web02", "BC:24:11:00:00:02"),
       "bc:24:11:00:00:01", "web01",
       Changes{{"mac_address", "bc:24:11:00:00:01", "bc:24:11:00:00:02"},
               {"name", "web01", "web02"}}},
      {"letter case is no change",
       &row,
       kT0 + 1h,
       report("web01", "BC:24:11:00:00:01"),
       "BC:24:11:00:00:01",
       "web01",
       {}},
      {"free-name suffix is no rename",
       &suffixed,
       kT0 + 1h,
       report("web01", "bc:24:11:00:00:01"),
       "bc:24:11:00:00:01",
       "web01",
       {}},
      {"placeholder takes a real MAC at any age",
       &placeholder,
       kT0 + 48h,
       report("web01", "bc:24:11:00:00:09"),
       "bc:24:11:00:00:09",
       "web01",
       {}},
      {"malformed MAC is dropped when settled",
       &row,
       kT0 + 1h,
       report("web01", "bc-24"),
       "bc:24:11:00:00:01",
       "web01",
       {}},
      {"malformed MAC is dropped when young",
       &row,
       kT0 + 1s,
       report("web01", "bc-24"),
       "bc:24:11:00:00:01",
       "web01",
       {}},
      {"empty MAC passes", &row, kT0 + 1h, report("web01", ""), "", "web01", {}},
      {"agent row passes",
       &agent,
       kT0 + 1h,
       report("web02", "bc:24:11:00:00:02"),
       "bc:24:11:00:00:02",
       "web02",
       {}},
      {"agent+connector row passes",
       &both,
       kT0 + 1h,
       report("web02", "bc:24:11:00:00:02"),
       "bc:24:11:00:00:02",
       "web02",
       {}},
      {"no row passes",
       nullptr,
       kT0 + 1h,
       report("web02", "bc:24:11:00:00:02"),
       "bc:24:11:00:00:02",
       "web02",
       {}},
  };
  for (const Case& c : cases) {
    auto [info, changes] = FreezeIdentity(c.stored, c.now, c.in);
    EXPECT_EQ(info.MacAddress, c.want_mac) << c.what;
    EXPECT_EQ(info.Name, c.want_name) << c.what;
    EXPECT_EQ(info.ExternalID, ext) << c.what;
    EXPECT_EQ(changes, c.want_changes) << c.what;
  }
}

// The compact dump is compared as text, so key order and omissions both count. Empty strings such
// as "ipv4" are still written, while fields such as "hardware_uuid" and "source" are left out when
// empty.
TEST(HostJsonTest, MemberOrderAndOmission) {
  Host bare{.ID = 3, .Name = "web01", .MacAddress = "bc:24:11:00:00:01", .BootTime = 1700000000};
  // A default time point stands for a host not seen yet and is written as null, whereas the unset
  // session start is omitted altogether.
  bare.LastSeen = TimePoint{};
  // Fractions of a second are written without trailing zeros: 123456 microseconds gives ".123456",
  // 500 milliseconds gives ".5", and a whole second has no fraction.
  bare.CreatedAt = kT0 + 123456us;
  bare.UpdatedAt = kT0 + 500ms;
  EXPECT_EQ(ToJson(bare).dump(),
            R"({"id":3,"name":"web01","mac_address":"bc:24:11:00:00:01","ipv4":"","os":"",)"
            R"("platform":"","platform_family":"","platform_version":"","kernel_version":"",)"
            R"("virtualization_system":"","virtualization_role":"","system_host_id":"",)"
            R"("boot_time":1700000000,"last_seen":null,)"
            R"("created_at":"2025-12-14T13:46:40.123456Z",)"
            R"("updated_at":"2025-12-14T13:46:40.5Z"})");

  // Filling in the optional fields brings out the keys that the bare host omits, so their places
  // among the others can be checked.
  Host full = bare;
  full.HardwareUUID = "u";
  full.HostType = "qemu";
  full.ParentMAC = "aa:aa:aa:aa:aa:aa";
  full.Source = "connector";
  full.ExternalID = "proxmox:fp/lab/qemu/101";
  full.GuestStatus = "running";
  full.OriginCluster = "c2";
  full.ParentID = 1;
  full.CPUModel = "EPYC";
  full.CPUCores = 8;
  full.MemoryTotal = 1;
  full.DiskTotal = 2;
  full.AgentSessionStartedAt = kT0;
  full.DisplayName = "Web";
  full.DashboardURL = "https://n2";
  full.NodeAlert = NodeAlert{.Kind = "raft_isolated", .Title = "disk"};
  // The ordered type keeps keys as they were inserted; plain nlohmann::json would sort them by
  // name and hide the order under test.
  const nlohmann::ordered_json full_json = ToJson(full);
  std::vector<std::string> keys;
  for (const auto& [key, value] : full_json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id",
                      "name",
                      "mac_address",
                      "ipv4",
                      "os",
                      "platform",
                      "platform_family",
                      "platform_version",
                      "kernel_version",
                      "virtualization_system",
                      "virtualization_role",
                      "system_host_id",
                      "hardware_uuid",
                      "host_type",
                      "parent_mac",
                      "source",
                      "external_id",
                      "guest_status",
                      "origin_cluster",
                      "parent_id",
                      "cpu_model",
                      "cpu_cores",
                      "memory_total",
                      "disk_total",
                      "boot_time",
                      "last_seen",
                      "agent_session_started_at",
                      "display_name",
                      "dashboard_url",
                      "node_alert",
                      "created_at",
                      "updated_at",
                  }));
  EXPECT_EQ(full_json["agent_session_started_at"], "2025-12-14T13:46:40Z");
  EXPECT_EQ(full_json["node_alert"]["title"], "disk");
}

TEST(HostInfoJsonTest, OrderOmissionAndRoundTrip) {
  ConnectorHostInfo info;
  info.Name = "web01";
  info.MacAddress = "bc:24:11:00:00:01";
  info.HostID = "h";
  info.BootTime = 42;
  // The cast selects the base overload, which knows nothing of the connector's own fields.
  EXPECT_EQ(ToJson(static_cast<const HostInfo&>(info)).dump(),
            R"({"name":"web01","mac_address":"bc:24:11:00:00:01","ipv4":"","os":"",)"
            R"("platform":"","platform_family":"","platform_version":"","kernel_version":"",)"
            R"("virtualization_system":"","virtualization_role":"","host_id":"h","boot_time":42})");
  // With the external id and guest status empty, the connector form adds no keys and matches the
  // base form byte for byte.
  EXPECT_EQ(ToJson(info).dump(), ToJson(static_cast<const HostInfo&>(info)).dump());

  info.OriginCluster = "c2";
  info.HardwareUUID = "u";
  info.ExternalID = "proxmox:fp/lab/qemu/101";
  info.GuestStatus = "running";
  auto j = ToJson(info);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "origin_cluster");
  // The index counts from zero: origin_cluster is 0, the eleven keys from name to host_id take 1
  // to 11, and hardware_uuid follows at 12.
  EXPECT_EQ(keys[12], "hardware_uuid");
  EXPECT_EQ(keys[13], "boot_time");
  EXPECT_EQ(keys.size(), 16u) << "empty host_type and parent_mac are left out";
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
            (std::vector<std::string>{"external_id", "guest_status"}));

  // The value goes through text and back, and comparing the two dumps covers all the written
  // fields at once.
  auto back = FromJson<ConnectorHostInfo>(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToJson(*back).dump(), j.dump());
  // The same text is also read as a plain HostInfo, which must accept the two connector keys it
  // does not use.
  auto plain = FromJson<HostInfo>(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->OriginCluster, "c2");
  EXPECT_EQ(plain->BootTime, 42);
}

// A missing or null member is accepted, and so is an unknown one. A member of the wrong type fails
// the whole read instead of being converted: "12" is not taken as a number, 1.5 is not rounded,
// and 18446744073709551615 is refused because it does not fit a signed 64-bit integer.
TEST(HostInfoJsonTest, ReadingIsLenientAboutAbsenceStrictAboutTypes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"name":null,"boot_time":null,"extra":[1]})", true},
      {R"({"name":7})", false},
      {R"({"boot_time":"12"})", false},
      {R"({"boot_time":1.5})", false},
      {R"({"boot_time":18446744073709551615})", false},
      {R"([])", false},
      {R"({"guest_status":true})", true},  // only ConnectorHostInfo reads it
  };
  for (const Case& c : cases) {
    auto got = FromJson<HostInfo>(nlohmann::json::parse(c.text));
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
  }
  // The same text passes in the table above, since the type of guest_status matters just to the
  // reader that uses it.
  EXPECT_FALSE(FromJson<ConnectorHostInfo>(nlohmann::json::parse(R"({"guest_status":true})")));
}

// Decoding separates "no readable list" from "an empty list": unusable text gives nullopt, while
// "[]" gives a vector without elements. An element of the wrong shape makes the list unreadable,
// but an extra member such as "x" is ignored.
TEST(PendingChangeJsonTest, DecodeAndSerialise) {
  struct Case {
    std::string stored;
    std::optional<std::vector<PendingFieldChange>> want;
  } cases[] = {
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"null", std::nullopt},
      {R"({"field":"name"})", std::nullopt},
      {R"([{"field":1}])", std::nullopt},
      {R"([1])", std::nullopt},
      {"[]", std::vector<PendingFieldChange>{}},
      {R"([{"field":"name","old":"a","new":"b","x":1}])",
       std::vector<PendingFieldChange>{{"name", "a", "b"}}},
      {EncodeFieldChanges({{"mac_address", "a", "b"}, {"name", "c", "d"}}),
       std::vector<PendingFieldChange>{{"mac_address", "a", "b"}, {"name", "c", "d"}}},
  };
  for (const Case& c : cases) {
    HostPendingChange change{.Changes = c.stored};
    change.DecodeFieldChanges();
    EXPECT_EQ(change.FieldChanges, c.want) << c.stored;
  }

  // The stored text is unreadable on purpose; the JSON must then show "changes" as null and not
  // leak the raw text.
  HostPendingChange change{.ChangeID = "5310b4ecd910fe65",
                           .HostMAC = "aa:bb:cc:dd:ee:01",
                           .HostName = "web01",
                           .Source = "proxmox",
                           .Changes = "garbage",
                           .Fingerprint = "f",
                           .Status = "pending",
                           .CreatedAt = kT0,
                           .UpdatedAt = kT0 + 1s};
  change.DecodeFieldChanges();
  EXPECT_EQ(ToJson(change).dump(),
            R"({"change_id":"5310b4ecd910fe65","host_mac":"aa:bb:cc:dd:ee:01",)"
            R"("host_name":"web01","source":"proxmox","fingerprint":"f","status":"pending",)"
            R"("created_at":"2025-12-14T13:46:40Z","updated_at":"2025-12-14T13:46:41Z",)"
            R"("changes":null})");
  // The same object is decoded again, so the null left by the unreadable text must be replaced by
  // the new list.
  change.Changes = EncodeFieldChanges({{"name", "web01", "web02"}});
  change.DecodeFieldChanges();
  EXPECT_EQ(ToJson(change)["changes"].dump(), R"([{"field":"name","old":"web01","new":"web02"}])");
}

// The sentinel lets callers recognise a conflict without matching the message. Quotes inside the
// host name must come out escaped, so that the quoted name in the message has a clear end.
TEST(MACConflictErrorTest, MessageAndSentinel) {
  MACConflictError conflict{.MAC = "bc:24:11:00:00:02", .HolderID = 7, .HolderName = "db \"main\""};
  Error err = conflict.ToError();
  EXPECT_TRUE(err.Is(kErrMACConflict));
  EXPECT_EQ(err.Message(),
            "MAC bc:24:11:00:00:02 is already held by host \"db \\\"main\\\"\" (id 7); remove "
            "that host or reject this change");
}

// Uniqueness belongs to the MAC because it is the machine's key; names and the other indexed
// columns may repeat as far as the database is concerned.
TEST(TableTest, OnlyTheMACIndexIsUnique) {
  db::Table hosts = HostsTable();
  for (const db::Index& idx : hosts.indexes) {
    // A fatal assertion, because the lines below read columns[0] and would be out of bounds on an
    // empty list.
    ASSERT_EQ(idx.columns.size(), 1u);
    EXPECT_EQ(idx.name, "idx_hosts_" + idx.columns[0]);
    EXPECT_EQ(idx.unique, idx.columns[0] == "mac_address") << idx.name;
  }
  for (const char* column : {"name", "mac_address"}) {
    // Stops the test before the next line dereferences a column that was not found.
    ASSERT_NE(hosts.Find(column), nullptr);
    EXPECT_TRUE(hosts.Find(column)->not_null) << column;
  }
  EXPECT_FALSE(hosts.Find("agent_session_started_at")->not_null);
  EXPECT_TRUE(hosts.Find("id")->auto_increment);
  // ParentID appears in the JSON above, yet it must not be expected in a row read from the table.
  EXPECT_EQ(hosts.Find("parent_id"), nullptr) << "listing-only fields have no column";
}

}  // namespace
}  // namespace keldra::cluster::hosts
