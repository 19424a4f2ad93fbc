#!/usr/bin/env bash
# Installs the Debian packages the repository needs that are not installed yet.
# apt-get update runs once, and only when something is missing.
set -euo pipefail

packages=(
  g++ make cmake ninja-build pkg-config git
  juce-modules-source juce-tools
  libflac-dev libvorbis-dev libogg-dev libasound2-dev
  libfreetype-dev libpng-dev libjpeg-dev zlib1g-dev
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libcpp-httplib-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  sox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The MCP tests drive pelvane with a Node.js client; the machine's own Node.js
# is used when there is one.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
