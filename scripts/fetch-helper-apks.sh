#!/usr/bin/env bash
# Fetches the helper input method's pinned npm tarballs (cmake/KestroHelperApkPins.cmake) with
# `npm pack` and checks their SHA-256: the one step of building Kestro that uses the network.
#
#   scripts/fetch-helper-apks.sh [FOLDER]     (default: .cache/helper-apks in the source tree)
#
# A build configured afterwards finds them in the default folder by itself; another folder is
# named with -DKESTRO_HELPER_APK_DIR=FOLDER. Without them Kestro builds all the same, only without
# the helper's APKs (the kestro-helper-ime package and the tests that need them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/.cache/helper-apks}

if ! npm=$(command -v npm); then
  echo "fetch-helper-apks: npm is missing (Debian package npm; scripts/install-deps.sh installs it)" >&2
  exit 1
fi
cmake -DNPM="$npm" -DDEST="$dest" -P "$root/cmake/FetchHelperApks.cmake"
