# The keldra image: the server, the deployment controller (`keldra controller`) and the helper
# of application backups (`keldra appjob`, with restic and the SSH client of its SFTP
# repositories) in one image, as the stack of `keldra gen-compose`
# runs it. `scripts/image` assembles the same image from a local build on a machine without a
# registry. Build: docker build -t ghcr.io/corvane/brimlet:latest .
FROM debian:12 AS build
WORKDIR /src
COPY . .
RUN ./scripts/deps \
 && KELDRA_JOBS=$(nproc) ./scripts/build keldra \
 && for lib in $(ldd build/keldra | awk '$2 == "=>" && $3 ~ /^\// {print $3}'); do \
      dpkg -S "$lib" 2>/dev/null || dpkg -S "${lib#/usr}"; \
    done | cut -d: -f1 >/runtime-packages \
 && grep -Ev '^[[:space:]]*(#|$)' scripts/opened-packages.txt >>/runtime-packages \
 && sort -u -o /runtime-packages /runtime-packages

FROM debian:12-slim
# Docker's release key, checked against its published fingerprint before apt trusts it.
ARG DOCKER_KEY_FINGERPRINT=9DC858229FC7DD38854AE2D88D81803C0EBFCD88
COPY --from=build /runtime-packages /tmp/runtime-packages
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates curl gnupg restic openssh-client \
      tzdata \
      $(cat /tmp/runtime-packages) \
 && install -m 0755 -d /etc/apt/keyrings \
 && curl -fsSL https://download.docker.com/linux/debian/gpg -o /tmp/docker.asc \
 && test "$(gpg --show-keys --with-colons /tmp/docker.asc | awk -F: '$1 == "fpr" {print $10; exit}')" \
      = "$DOCKER_KEY_FINGERPRINT" \
 && gpg --dearmor -o /etc/apt/keyrings/docker.gpg /tmp/docker.asc \
 && echo "deb [arch=$(dpkg --print-architecture) signed-by=/etc/apt/keyrings/docker.gpg] https://download.docker.com/linux/debian bookworm stable" \
      >/etc/apt/sources.list.d/docker.list \
 && apt-get update \
 && apt-get install -y --no-install-recommends docker-ce-cli docker-compose-plugin \
 && apt-get purge -y curl gnupg && apt-get autoremove -y \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages /tmp/docker.asc \
 && useradd --system --uid 10001 --home-dir /app --shell /usr/sbin/nologin keldra \
 && mkdir -p /app/data /app/stack
COPY --from=build /src/build/keldra /usr/local/bin/keldra
# The stack runs as root: the server reads the host through /host and Docker's socket, the
# controller and the backup helper drive the engine and read the volumes they save. The keldra
# user serves the commands that need neither (`docker run --user keldra … gen-compose`).
WORKDIR /app
EXPOSE 9090
ENTRYPOINT ["/usr/local/bin/keldra"]
