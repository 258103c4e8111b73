#!/usr/bin/env bash
# Builds Kestro's Debian packages as a Debian package build would: with the compiler and linker
# flags from dpkg-buildflags (all hardening features, BIND_NOW among them), in a build folder of its
# own, without the network, then checks and keeps the .debs (packaging/check_package.py).
#
#   packaging/build-deb.sh [OUTPUT]       (default: build-deb/debs in the source tree)
#
# KESTRO_HELPER_APK_DIR names the folder of the helper input method's tarballs (default: the one
# scripts/fetch-helper-apks.sh fills); without them there is no kestro-helper-ime package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-deb/debs}
build=${KESTRO_DEB_BUILD_DIR:-$root/build-deb/build}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# As debhelper does for CMake: CMake reads CXXFLAGS and LDFLAGS, and the preprocessor's flags
# (_FORTIFY_SOURCE) go with the compiler's.
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS

helper_dir=()
if [ -n "${KESTRO_HELPER_APK_DIR:-}" ]; then
  helper_dir=(-DKESTRO_HELPER_APK_DIR="$KESTRO_HELPER_APK_DIR")
fi
# The flags are read when a build folder is configured first, so it always starts empty.
rm -rf "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DKESTRO_BUILD_APP=ON -DKESTRO_BUILD_BENCH=OFF \
      -DKESTRO_BUILD_TESTS=OFF "${helper_dir[@]}"
cmake --build "$build" -j "${KESTRO_JOBS:-$(nproc)}" --target kestro_installed
python3 "$root/packaging/check_package.py" --build-dir "$build" --app 1 --require-bindnow --debs "$out"
echo "packages in $out"
