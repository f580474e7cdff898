#!/usr/bin/env bash
# The Debian package on a machine that never built keldra: scripts/package makes it from the
# given executable, apt installs it into a root of its own (the host's files under an empty
# overlay, in a mount namespace of its own, so that nothing of it reaches the host; a keldra the
# host has installed is purged there first), and the service's unit is then carried out as
# systemd would: its state directory made for its user, its command line started as that user
# with its environment, in its working directory, in a network namespace of its own. The server
# must answer there, keep its files in the unit's data directory, and the package must stand
# installed with its dependencies met. Before it, the package of an earlier commit (the same
# executable stamped with a lower commit count: the same size, as an upgrade after a one-line
# change is) is installed, and the newer one, copied beside it, must replace its executable
# without asking anything. An executable that counts no commits and a shallow clone are refused.
# Then the service updates itself from a release source of its own, with the unit's steps run as
# systemd runs them (the pre-start step as root, the server as the service's user): under a unit
# without that step it refuses and names the package's way; under the package's unit with the
# release key in .env alone it refuses before downloading and names the command that gives the
# unit the key; under the package's unit "Update now" stages the release, the server ends to be
# started again, and the pre-start step installs it.
#   install_test.sh KELDRA_EXECUTABLE FAKE_FORGE_SERVER
set -euo pipefail
bin=$(realpath "$1")
forge_bin=$(realpath "$2")
checkout=$(cd "$(dirname "$0")/../.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: installing a package into a root of its own needs root"
  exit 77
fi
if [[ -z "${KELDRA_PACKAGE_TEST_INSIDE:-}" ]]; then
  exec env KELDRA_PACKAGE_TEST_INSIDE=1 unshare --mount --net --propagation private "$0" "$@"
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  # Everything mounted here lives in this process's mount namespace and goes with it.
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f "$work/server.log" ]] && { echo "--- server log" >&2; tail -n 40 "$work/server.log" >&2; }
  exit 1
}

# An earlier commit's build first: the same executable with the version stamp's commit count
# turned to zeros. Packaging the newer one into the same directory leaves that one alone there,
# as `apt install ./build/keldra_*.deb` needs.
mkdir "$work/older"
cp "$bin" "$work/older/keldra"
perl -0777 -pi -e 's/(\@\(#\)keldra [0-9.]+\+git)([0-9]+)/$1 . ("0" x length($2))/e' \
  "$work/older/keldra"
older=$(KELDRA_BIN=$work/older/keldra "$checkout/scripts/package" "$work/out") ||
  fail "scripts/package failed on the older executable"
cp "$older" "$work/older/"
older=$work/older/$(basename "$older")
deb=$(KELDRA_BIN=$bin "$checkout/scripts/package" "$work/out") || fail "scripts/package failed"
[[ -f "$deb" ]] || fail "scripts/package made no package"
version=$(dpkg-deb -f "$deb" Version)
older_version=$(dpkg-deb -f "$older" Version)
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+\+git[0-9]+\.[0-9a-f]+$ ]] ||
  fail "the package's version $version does not count the commits"
dpkg --compare-versions "$older_version" lt "$version" ||
  fail "the earlier build's $older_version does not sort below $version"
[[ "$(echo "$work"/out/keldra_*.deb)" == "$deb" ]] ||
  fail "more than the newest package stays: $(echo "$work"/out/keldra_*.deb)"

# Versions that would sort below every package of a full clone are refused with the reason: an
# executable without a commit count (as one built from a source archive is), and a shallow clone.
cp "$bin" "$work/archive-keldra"
perl -0777 -pi -e 's/(\@\(#\)keldra [0-9.]+)(\+git[0-9]+\.[0-9a-f]+)/$1 . ("\0" x length($2))/e' \
  "$work/archive-keldra"
if said=$(KELDRA_BIN=$work/archive-keldra "$checkout/scripts/package" "$work/refused" 2>&1); then
  fail "an executable that counts no commits was packaged: $said"
fi
[[ "$said" == *"counts no commits"* ]] || fail "the refusal gives no reason: $said"
git clone -q --depth 1 "file://$checkout" "$work/shallow" || fail "cloning $checkout shallow"
if said=$(KELDRA_BIN=$bin "$work/shallow/scripts/package" "$work/refused" 2>&1); then
  fail "a shallow clone made a package: $said"
fi
[[ "$said" == *"shallow clone"*"git fetch --unshallow"* ]] || fail "the refusal gives no reason: $said"
[[ ! -e "$work/refused" ]] || fail "a refused package left $(ls "$work/refused")"

# The clean root: the host's files below an empty writable layer, with a /proc, /dev, /tmp and
# /run of its own (no systemd runs there: the package leaves starting to the test).
root=$work/root
mkdir -p "$root" "$work/upper" "$work/overlay-work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
in_root() { chroot "$root" "$@"; }

# A machine that never had keldra: whatever the host installed is gone from this root (its
# scripts find no systemd here, so they touch no service).
if in_root dpkg-query -W -f='${Status}' keldra 2>/dev/null | grep -q 'installed$'; then
  DEBIAN_FRONTEND=noninteractive in_root dpkg --purge keldra >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "purging the host's keldra from the root"; }
fi
if in_root getent passwd keldra >/dev/null; then in_root userdel --force keldra; fi
if in_root getent group keldra >/dev/null; then in_root groupdel keldra; fi
in_root rm -rf /var/lib/keldra
# A machine, not a container, whatever runs the test: the server updates itself as a native one.
rm -f "$root/.dockerenv"
in_root test ! -e /usr/bin/keldra || fail "the root still holds /usr/bin/keldra"

apt_install() {
  cp "$1" "$root/tmp/"
  DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q --no-install-recommends \
    "/tmp/$(basename "$1")" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt install $1"; }
  [[ "$(in_root dpkg-query -W -f='${Status} ${Version}' keldra)" == "install ok installed $2" ]] ||
    fail "keldra $2 is not installed: $(in_root dpkg-query -W -f='${Status} ${Version}' keldra)"
}
apt_install "$older" "$older_version"
cmp -s "$work/older/keldra" "$root/usr/bin/keldra" || fail "the older package's executable differs"
# The upgrade the README gives: the newer package copied beside the older one and installed by its
# name, with nobody at a terminal to answer a question (apt aborts at one then).
mkdir -p "$root/tmp/debs"
cp "$older" "$deb" "$root/tmp/debs/"
in_root sh -c 'cd /tmp/debs && apt install "./$1"' sh "$(basename "$deb")" </dev/null \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt install ./$(basename "$deb")"; }
[[ "$(in_root dpkg-query -W -f='${Status} ${Version}' keldra)" == "install ok installed $version" ]] ||
  fail "keldra $version is not installed: $(in_root dpkg-query -W -f='${Status} ${Version}' keldra)"
cmp -s "$bin" "$root/usr/bin/keldra" || fail "installing $version left the older executable"
depends=$(in_root dpkg-query -W -f='${Depends}' keldra)
for lib in libraft libuv1 libssl3 libcurl4; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
in_root getent passwd keldra >/dev/null || fail "installing made no user keldra"

# The unit, carried out.
unit=$root/lib/systemd/system/keldra.service
[[ -f "$unit" ]] || fail "no keldra.service installed"
field() { sed -n "s/^$1=//p" "$unit"; }
user=$(field User)
group=$(field Group)
state=/var/lib/$(field StateDirectory)
mode=$(field StateDirectoryMode)
workdir=$(field WorkingDirectory)
exec_start=$(field ExecStart)
exec_start_pre=$(field ExecStartPre)
mapfile -t environment < <(field Environment)
[[ -n "$user" && -n "$exec_start" && -n "$workdir" ]] || fail "incomplete unit: $(cat "$unit")"
# The pre-start step runs as root ("+"), the release it installs verified there once more.
[[ "$exec_start_pre" == +* ]] || fail "the unit's pre-start step does not run as root: $exec_start_pre"
[[ " $(field RestartForceExitStatus) " == *" 75 "* ]] ||
  fail "the unit does not start the server again after it staged a release"
in_root install -d -m "$mode" -o "$user" -g "$group" "$state"

# A newer release on a release source of its own: this executable, stamped with a higher version.
cp "$bin" "$work/newer-keldra"
perl -0777 -pi -e 's/(\@\(#\)keldra )([0-9]+)/$1 . ("9" x length($2))/e' "$work/newer-keldra"
installed_version=$(grep -ao '@(#)keldra [0-9][0-9A-Za-z.+~-]*' "$bin" | head -n 1 | cut -d' ' -f2)
newer_version=$(grep -ao '@(#)keldra [0-9][0-9A-Za-z.+~-]*' "$work/newer-keldra" | head -n 1 |
  cut -d' ' -f2)
tag=v${newer_version%%+*}
ip link set lo up
forge_pid=
exec {forge_in}> >(exec "$forge_bin" "$tag" "$work/newer-keldra" >"$work/forge.out" 2>"$work/forge.log")
for _ in $(seq 1 100); do [[ -s "$work/forge.out" ]] && break; sleep 0.1; done
read -r forge_url release_key <"$work/forge.out" || fail "the release source did not start"
# As the unit's Environment= lines would give them: the release source, and its key.
# Plain HTTP, so that the test's requests need no certificate after the set-up.
environment+=(KELDRA_UPDATE_MIRROR=off "KELDRA_UPDATE_API_URL=$forge_url" KELDRA_REPO=acme/keldra
  KELDRA_TLS=off)
unit_without_key=("${environment[@]}")
environment+=("KELDRA_UPDATE_SIGNING_KEY=$release_key")

# The unit's steps as systemd runs them, each start with an invocation id of its own (which the
# pre-start step and the server share).
# shellcheck disable=SC2086  # the command lines are split as systemd splits them
pre_start() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${environment[@]}" INVOCATION_ID="$1" \
    sh -c 'cd "$1" && shift && exec "$@"' sh "$workdir" ${exec_start_pre#+}
}
# shellcheck disable=SC2086
start_server() {
  chroot "$root" setpriv --reuid="$user" --regid="$group" --init-groups \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${environment[@]}" INVOCATION_ID="$1" \
    sh -c 'cd "$1" && shift && exec "$@"' sh "$workdir" $exec_start >>"$work/server.log" 2>&1 &
  server_pid=$!
  health=
  for _ in $(seq 1 240); do
    if health=$(curl -fsS --max-time 5 http://127.0.0.1:8080/api/v1/health 2>/dev/null); then break; fi
    kill -0 "$server_pid" 2>/dev/null || fail "the service's command line ended"
    sleep 0.5
  done
  [[ -n "$health" ]] || fail "the service never answered on port 8080"
}
stop_server() {
  kill "$server_pid" && wait "$server_pid" || true
  server_pid=
}
api() { curl -sS --max-time 120 -b "$work/cookies" -c "$work/cookies" -H 'Content-Type: application/json' "$@"; }

# First as a unit of the user's own that has no pre-start step: the server cannot replace
# /usr/bin/keldra, so it says, before downloading anything, that its package upgrades it.
start_server own-unit
setup=$(curl -fsS --max-time 5 http://127.0.0.1:8080/api/v1/setup/status) ||
  fail "no setup status"
[[ "$setup" == *'"setup_needed":true'* ]] || fail "a fresh install should offer its setup: $setup"
# This namespace has the loopback alone: the log says it found no address to open from elsewhere.
grep -q 'Open http://localhost:8080/ in a browser on this machine; no address of this machine' \
  "$work/server.log" || fail "the log names no URL to open, or names localhost for another machine"

# Its files are its user's, in the unit's data directory, and the directory stays closed.
owner=$(in_root stat -c '%U %a' "$state")
[[ "$owner" == "$user $mode" || "$owner" == "$user ${mode#0}" ]] || fail "$state is $owner"
in_root find "$state" -maxdepth 1 -name '*.db' | grep -q . || fail "no database in $state"
[[ -z "$(in_root find "$state" ! -user "$user")" ]] || fail "files in $state not owned by $user"

# Set up as the wizard does, then signed in as its administrator.
values=$(curl -fsS --max-time 10 http://127.0.0.1:8080/api/v1/setup/config | jq -c '.data.config') ||
  fail "no set-up values"
jq -n --argjson c "$values" --arg j "$(openssl rand -hex 32)" --arg r "$(openssl rand -hex 32)" \
  '{config: ($c + {jwt_secret: $j, refresh_secret: $r}), admin_email: "admin@example.com",
    admin_password: "adminpass1"}' >"$work/setup.json"
done_setup=$(api -X POST http://127.0.0.1:8080/api/v1/setup/complete -d @"$work/setup.json" \
  -o "$work/setup.out" -w '%{http_code}')
[[ "$done_setup" == 200 ]] || fail "the set-up answered $done_setup: $(cat "$work/setup.out")"
# The unit's own restart after the set-up, as systemd would make it; the machine has an address
# by then, on no default route, and the log names it.
stop_server
if ip link add keldra-a type veth peer name keldra-b 2>/dev/null; then
  ip addr add 198.51.100.7/24 dev keldra-a && ip link set keldra-b up && ip link set keldra-a up
  : >"$work/server.log"
  start_server own-unit
  grep -q 'Open http://198.51.100.7:8080/ in a browser' "$work/server.log" ||
    fail "the log does not name the machine's own address: $(grep 'Open http' "$work/server.log")"
else
  start_server own-unit
fi
signed_in=$(api -X POST http://127.0.0.1:8080/api/v1/auth/login \
  -d '{"email":"admin@example.com","password":"adminpass1"}' -o /dev/null -w '%{http_code}')
[[ "$signed_in" == 200 ]] || fail "signing in answered $signed_in"
status=$(api 'http://127.0.0.1:8080/api/v1/version?refresh=1')
[[ "$status" == *'"update_available":true'* && "$status" == *'"package_upgrade":"apt install ./keldra_<version>_'* ]] ||
  fail "a server its package upgrades does not say so: $status"
refused=$(api -X POST http://127.0.0.1:8080/api/v1/settings/update-now -d '{}' -w ' %{http_code}')
[[ "$refused" == *"this installation is upgraded through its package"*" 409" ]] ||
  fail "Update now under a unit without the pre-start step: $refused"
cmp -s "$bin" "$root/usr/bin/keldra" || fail "a refused update changed /usr/bin/keldra"
stop_server

# The package's unit with the release key in the .env file alone, which its root pre-start step
# never reads: the page and "Update now" say so before any download, with the command that gives
# the unit the key, and nothing is staged.
env_file=$(printf '%s\n' "${environment[@]}" | sed -n 's/^KELDRA_ENV_FILE=//p')
[[ -n "$env_file" ]] || fail "the unit names no .env file"
with_key=("${environment[@]}")
environment=("${unit_without_key[@]}")
printf '\nKELDRA_UPDATE_SIGNING_KEY=%s\n' "$release_key" >>"$root$env_file"
pre_start env-file-key >/dev/null || fail "the pre-start step failed"
start_server env-file-key
api -X POST http://127.0.0.1:8080/api/v1/auth/login \
  -d '{"email":"admin@example.com","password":"adminpass1"}' -o /dev/null
fix="systemctl edit keldra"*"Environment=KELDRA_UPDATE_SIGNING_KEY=$release_key"
status=$(api 'http://127.0.0.1:8080/api/v1/version?refresh=1')
[[ "$status" == *'"install_refusal":"'*$fix* ]] ||
  fail "the page does not say the install step lacks the .env file's key: $status"
refused=$(api -X POST http://127.0.0.1:8080/api/v1/settings/update-now -d '{}' -w ' %{http_code}')
[[ "$refused" == *install_step_refuses*$fix*" 409" ]] ||
  fail "Update now with the key in .env only: $refused"
kill -0 "$server_pid" 2>/dev/null || fail "the server ended after a refused update"
[[ ! -e "$root$state/update" ]] || fail "a release was staged: $(ls -A "$root$state/update")"
stop_server
said=$(pre_start env-file-key-after) || fail "the pre-start step failed: $said"
[[ "$said" == *"no release is staged"* ]] || fail "the pre-start step after the refusal: $said"
# The key out of .env again (written in place: the file stays its user's), and into the unit.
kept=$(grep -v '^KELDRA_UPDATE_SIGNING_KEY=' "$root$env_file")
printf '%s\n' "$kept" >"$root$env_file"
environment=("${with_key[@]}")

# The package's unit: the pre-start step finds nothing staged; "Update now" stages the verified
# release and ends the server with the status the unit restarts on.
said=$(pre_start first) || fail "the pre-start step failed: $said"
[[ "$said" == *"no release is staged"* ]] || fail "the first pre-start step: $said"
start_server first
api -X POST http://127.0.0.1:8080/api/v1/auth/login \
  -d '{"email":"admin@example.com","password":"adminpass1"}' -o /dev/null
status=$(api 'http://127.0.0.1:8080/api/v1/version?refresh=1')
[[ "$status" == *'"update_available":true'* && "$status" != *package_upgrade* &&
  "$status" != *install_refusal* ]] || fail "the package's service does not offer the update: $status"
updated=$(api -X POST http://127.0.0.1:8080/api/v1/settings/update-now -d '{}' -w ' %{http_code}')
[[ "$updated" == *"the service restarts now and installs it before it starts"*" 200" ]] ||
  fail "Update now on the package's service: $updated"
rc=0
wait "$server_pid" || rc=$?
server_pid=
[[ "$rc" == 75 ]] || fail "the server ended with $rc, not the status its unit restarts on"
cmp -s "$bin" "$root/usr/bin/keldra" || fail "the service's user replaced /usr/bin/keldra itself"

# Started again as the unit says: the pre-start step installs the release, and the service runs it.
said=$(pre_start second) || fail "the pre-start step failed: $said"
[[ "$said" == *"installed $tag over $installed_version"* ]] || fail "the second pre-start step: $said"
cmp -s "$work/newer-keldra" "$root/usr/bin/keldra" || fail "the release is not in /usr/bin/keldra"
[[ "$(in_root stat -c '%U %a' /usr/bin/keldra)" == "root 755" ]] || fail "the new executable is not root's"
[[ -z "$(in_root find "$state" ! -user "$user")" ]] || fail "files in $state not owned by $user"
start_server second
running=$(curl -fsS --max-time 5 http://127.0.0.1:8080/api/v1/version) || fail "no version"
[[ "$running" == *"\"current\":\"$newer_version\""* ]] || fail "the service does not run $tag: $running"
exec {forge_in}>&-
stop_server

# Removed, the package takes the executable it installed with it, and the one the update put
# aside; the data directory stays.
in_root test -e /usr/bin/keldra.old || fail "the install step kept no keldra.old"
DEBIAN_FRONTEND=noninteractive in_root apt-get remove -y -q keldra >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "apt-get remove keldra"; }
left=$(in_root find /usr/bin -maxdepth 1 -name 'keldra*')
[[ -z "$left" ]] || fail "removing the package left $left"
in_root test -d "$state" || fail "removing the package took $state"
echo "ok: $(basename "$deb") installs, its service answers, updates itself to $tag and goes whole"
