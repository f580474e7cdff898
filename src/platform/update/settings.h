#pragma once

#include <span>
#include <string>

#include "platform/settings/row.h"
#include "platform/update/native.h"
#include "platform/update/sources.h"

namespace keldra::platform::update {

// What the update service is told at start: read from the variables of its rows by the
// self-update module (or the `update` command).
struct Settings {
  std::string repo;                        // KELDRA_REPO; blank: the project's own
  bool auto_update = false;                // AUTO_UPDATE
  std::string deploy_webhook_url;          // KELDRA_DEPLOY_WEBHOOK_URL
  std::string release_channel = "stable";  // KELDRA_RELEASE_CHANNEL, trimmed
  SourceSettings sources;                  // KELDRA_UPDATE_MIRROR, _TOKEN and the addresses
  NativeSettings native;                   // KELDRA_UPDATE_SIGNING_KEY, KELDRA_SYSTEMD_UNIT
};

// The variables the settings page writes, and the mirror, whose being set to nothing differs from
// its absence (the loader reads it by name).
inline constexpr char kReleaseChannelVariable[] = "KELDRA_RELEASE_CHANNEL";
inline constexpr char kAutoUpdateVariable[] = "AUTO_UPDATE";
inline constexpr char kDeployWebhookVariable[] = "KELDRA_DEPLOY_WEBHOOK_URL";
inline constexpr char kMirrorVariable[] = "KELDRA_UPDATE_MIRROR";
// Named by the messages of an update that has no source or no signing key.
inline constexpr char kRepoVariable[] = "KELDRA_REPO";
inline constexpr char kSigningKeyVariable[] = "KELDRA_UPDATE_SIGNING_KEY";

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

// The record as its rows fill it from `texts` (the variables set, as set), with the mirror as
// set, even to nothing, and the built-in signing key where none is set.
Settings ReadSettings(const platform::settings::Texts& texts);

}  // namespace keldra::platform::update
