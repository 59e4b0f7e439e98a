#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the Windows stage and the
# package stage (dpkg-shlibdeps, the MIME database, gio, file, man) need,
# only those that are missing. Safe to run again.
set -euo pipefail

want=(cmake g++ make pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libpng-dev zlib1g-dev
      libdeflate-dev netpbm
      libjpeg62-turbo-dev
      clang libclang-rt-14-dev imagemagick python3-pil python3-pytest
      g++-mingw-w64-x86-64 wine64 fonts-wine
      dpkg-dev shared-mime-info libglib2.0-bin file mandoc man-db bash-completion)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then bash "$(dirname "$0")/python-bridge.sh"; exit 0; fi

echo "setup: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
bash "$(dirname "$0")/python-bridge.sh"
