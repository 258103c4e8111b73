#!/usr/bin/env bash
# The one list of Debian 12 packages that building, testing and running Kestro need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # toolchain and test tools
  build-essential cmake ninja-build pkg-config git python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # core libraries
  libasio-dev libssl-dev nlohmann-json3-dev libcli11-dev zlib1g-dev
  # the app
  qt6-base-dev qt6-declarative-dev qt6-multimedia-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qtmultimedia qml6-module-qttest qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  qt6-translations-l10n
  libqt6opengl6-dev libgl-dev
  libzxing-dev libqrencode-dev
  fonts-material-design-icons-iconfont fonts-wqy-microhei fonts-noto-color-emoji
  # the saved-state tests: private mount namespaces with read-only and full file systems
  util-linux mount
  # checks against a real ADB client, network-condition tests, screenshots
  adb zip unzip iproute2 iptables ethtool procps xvfb imagemagick tmux
  # the command line's completion scripts, loaded in the shells that use them
  zsh
  # the journey test: a person's pointer and keys, and the window read through AT-SPI
  xdotool dbus at-spi2-core gir1.2-atspi-2.0 python3-gi
  # the installation and the .debs: manual pages, the desktop entry, the AppStream entry, CPack's
  # dependency scan, lintian
  help2man man-db desktop-file-utils appstream dpkg-dev file binutils lintian
  # names over mDNS: the client library, and for the namespace test a daemon, its browser and an
  # independent responder
  libavahi-client-dev avahi-daemon avahi-utils python3-zeroconf
)
# scripts/fetch-helper-apks.sh fetches the helper input method's APKs with npm pack. Debian's npm is
# installed only where no npm is: one that came with another Node.js installation conflicts with
# Debian's package and serves as well.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (or through sudo) to install: ${packages[*]}" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Installing a daemon must not start it: avahi-daemon runs only inside the tests' own network
  # namespaces, never on the machine's network. Without a policy of the machine's own, one that
  # forbids starting services stands for the time of the installation.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The one step that needs the network besides apt: the helper input method's pinned APKs, which
# every build configured afterwards takes from .cache/helper-apks (the build itself never fetches).
bash "$(dirname "$0")/fetch-helper-apks.sh"
