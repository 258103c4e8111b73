# The helper input method's npm tarballs that Kestro ships, pinned: read by the build
# (KestroHelperApk.cmake) and by the fetch step (FetchHelperApks.cmake), so both check one list.
#
# Newest first; each entry: version|lowest Android SDK it installs on|SHA-256 of the npm tarball.
# The hashes were taken from `npm pack` when the versions were pinned.
set(KESTRO_HELPER_PACKAGE io.appium.settings)
set(KESTRO_HELPER_VERSIONS
  "8.0.10|26|1903bba3c16b387af259c79bd7eac26e905b5b7b016702aa25644fe673ff0b2d"
  "6.0.0|21|fa7deff56529a9a1664a55ae276d5d5c937531366f71ea3ee8d7d7a95294820d")
