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
  # checks against a real ADB client, network-condition tests, screenshots
  adb zip unzip iproute2 iptables ethtool procps xvfb imagemagick tmux
  # the command line's completion scripts, loaded in the shells that use them
  zsh
  # the journey test: a person's pointer and keys, and the window read through AT-SPI
  xdotool dbus at-spi2-core gir1.2-atspi-2.0 python3-gi
  # the installation and the .deb: manual pages, the desktop entry, CPack's dependency scan, lintian
  help2man man-db desktop-file-utils dpkg-dev file lintian
)
# The build fetches the helper input method's APKs with npm pack. Debian's npm is installed only
# where no npm is: one that came with another Node.js installation conflicts with Debian's package
# and serves as well.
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
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
