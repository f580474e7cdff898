/*
 * Declares the environment variables that configure updates as one static table and turns a set of
 * variable texts into a Settings record. The generic reader walks the table and puts values or
 * defaults into the members the rows name. ReadSettings then handles the two cases a row cannot
 * express: a mirror that is set but empty, and a signing key that falls back to the built-in one.
 * Those two steps have to follow the generic read, since they change the record it returns.
 */
#include "platform/update/settings.h"

#include <array>

namespace keldra::platform::update {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  using setup::ConfigValues;
  // A row gives the variable, how its text is read, the default text, the member it fills and a
  // description. The table is static because SettingRows returns a span over it, which must stay
  // valid after the call. The mirror row is kUnbound, so ReadSettings has to copy that value
  // itself.
  static constexpr auto kRows = std::to_array<Setting>({
      {kRepoVariable, kText, "", Into<&Settings::repo>(),
       "the owner/repository releases come from; empty: the project's own"},
      {kReleaseChannelVariable, kTrimmed, "stable",
       Into<&Settings::release_channel>().InFile(&ConfigValues::ReleaseChannel),
       "release channel: \"stable\" or \"beta\""},
      {kAutoUpdateVariable, kTrueWord, "false",
       Into<&Settings::auto_update>().InFile(&ConfigValues::AutoUpdate),
       "install new releases by themselves"},
      {kDeployWebhookVariable, kText, "",
       Into<&Settings::deploy_webhook_url>().InFile(&ConfigValues::DeployWebhookURL),
       "webhook that redeploys the stack"},
      {kMirrorVariable, kText, "", kUnbound,
       "mirror repository (Gitea API) asked before GitHub; empty, \"off\" or \"none\": no mirror"},
      {"KELDRA_UPDATE_TOKEN", kTrimmed, "", Into<&Settings::sources, &SourceSettings::token>(),
       "access token of the mirror, sent to the mirror's host only"},
      {"KELDRA_UPDATE_API_URL", kURL, "https://api.github.com",
       Into<&Settings::sources, &SourceSettings::api_url>(),
       "GitHub REST API endpoint of the release source"},
      {"KELDRA_UPDATE_WEB_URL", kURL, "https://github.com",
       Into<&Settings::sources, &SourceSettings::web_url>(),
       "GitHub web address of the release source"},
      {"KELDRA_UPDATE_RAW_URL", kURL, "https://raw.githubusercontent.com",
       Into<&Settings::sources, &SourceSettings::raw_url>(),
       "GitHub raw-content address of the release source"},
      {"KELDRA_UPDATE_REGISTRY", kTrimmed, "ghcr.io",
       Into<&Settings::sources, &SourceSettings::registry_host>(),
       "container registry of the release images"},
      {kSigningKeyVariable, kTrimmed, "", Into<&Settings::native, &NativeSettings::signing_key>(),
       "release signing key (base64 Ed25519 public key); empty: the one built in"},
      {"KELDRA_SYSTEMD_UNIT", kTrimmed, "keldra",
       Into<&Settings::native, &NativeSettings::systemd_unit>(),
       "the systemd unit restarted after a native update"},
      {"INVOCATION_ID", kText, "", Into<&Settings::native, &NativeSettings::invocation_id>(),
       "set by systemd for the processes it starts"},
  });
  return kRows;
}

Settings ReadSettings(const platform::settings::Texts& texts) {
  Settings settings = platform::settings::Read<Settings>(SettingRows(), texts);
  // Set even to nothing, the mirror setting replaces the project's own forge.
  if (auto mirror = texts.find(kMirrorVariable); mirror != texts.end()) {
    // An unset variable leaves the optional empty, and defaultSources then uses kDefaultMirror. A
    // variable set to "" stores "", which mirrorSource turns into no mirror at all.
    settings.sources.mirror = mirror->second;
  }
  if (settings.native.signing_key.empty()) settings.native.signing_key = BuiltInSigningKey();
  return settings;
}

}  // namespace keldra::platform::update
