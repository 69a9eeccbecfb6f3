#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# Idempotent: packages already present are left alone; `apt-get update` runs
# only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ccache git
  libboost1.81-all-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libsimdjson-dev
  libsqlite3-dev libsqlitecpp-dev
  libpq-dev libpqxx-dev postgresql
  libspdlog-dev libfmt-dev
  libcli11-dev
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev googletest libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
