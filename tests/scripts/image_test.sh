#!/usr/bin/env bash
# scripts/image's check for Debian's docker CLI, with a stand-in dpkg-query whose file list of
# docker.io goes on long after /usr/bin/docker: a reader that stopped at the match would leave
# the writer to die of SIGPIPE, and the check would fail although the CLI is there. The check
# must pass then, every time, and refuse with its message when the list lacks the CLI or the
# package is missing. Past the check, the stand-in answers every question with a failure, so
# that the script stops there and builds nothing.
set -euo pipefail
image=$(cd "$(dirname "$0")/../.." && pwd)/scripts/image
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build"
printf '#!/bin/sh\nexit 1\n' >"$work/build/keldra"
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
if [[ $* == "-L docker.io" ]]; then
  [[ $DOCKER_IO == missing ]] && exit 1
  [[ $DOCKER_IO == listed ]] && echo /usr/bin/docker
  for ((i = 0; i < 40000; i++)); do echo "/usr/share/doc/docker.io/page-$i"; done
  exit 0
fi
echo "$*" >>"$ASKED"
exit 3
FAKE
chmod +x "$work/build/keldra" "$work/bin/dpkg-query"

missing_cli="scripts/image: Debian's docker CLI is missing (scripts/deps installs docker.io)"
failures=0
check() {
  local docker_io=$1 want=$2 err status=0 past=no
  rm -f "$work/asked"
  err=$(DOCKER_IO=$docker_io ASKED=$work/asked PATH="$work/bin:$PATH" \
    KELDRA_BUILD_DIR="$work/build" "$image" test/image:1 2>&1 >/dev/null) || status=$?
  [[ -s $work/asked ]] && past=yes
  if [[ $want == passes && ($past != yes || $err == *"$missing_cli"*) ]] ||
     [[ $want == refuses && ($past != no || $status -ne 1 || $err != *"$missing_cli"*) ]]; then
    echo "FAIL: docker.io $docker_io: the check should have ${want%es}ed (status $status):" >&2
    echo "$err" >&2
    failures=$((failures + 1))
  fi
}

# Several times each: a fault of this kind shows only now and then.
for round in 1 2 3; do
  check listed passes
  check unlisted refuses
  check missing refuses
done
((failures == 0)) || exit 1
echo "ok"
