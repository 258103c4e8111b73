# The helper input method that Kestro installs on a TV, with the user's consent, to type text that
# the TV's own key map cannot produce: the Appium Settings app (`io.appium.settings`, Apache-2.0).
# Its APKs ship inside its npm package. The build itself never uses the network: it takes the
# pinned tarballs (cmake/KestroHelperApkPins.cmake) from the folder KESTRO_HELPER_APK_DIR, which
# scripts/fetch-helper-apks.sh fills, and uses each only if its SHA-256 is the pinned one.
#
# Without the tarballs everything else builds and works: the programs still look for the APKs
# where the kestro-helper-ime package puts them, and the helper commands say where to get them.
#
# What this file provides:
#  - KESTRO_HELPER_APKS: ON when the build has the tarballs;
#  - then ${PROJECT_BINARY_DIR}/helper/: the APKs, LICENSE and NOTICE.txt (built by target
#    kestro_helper_apk_files, part of ALL) and their install rules (share/kestro/helper/, component
#    helper); without the tarballs the target is empty;
#  - target kestro_helper_apk: link it to get the generated header helper_apk_files.h, which names
#    the files and where they are in the build tree and after installation (relative to bin/), and
#    defines KESTRO_HELPER_APKS_BUILT to 1 or 0.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/KestroHelperApkPins.cmake)

set(_default_helper_apk_dir ${PROJECT_SOURCE_DIR}/.cache/helper-apks)
set(KESTRO_HELPER_APK_DIR "" CACHE PATH "Folder with the helper input method's npm tarballs \
(scripts/fetch-helper-apks.sh fills it); empty: .cache/helper-apks in the source tree when it holds them, \
else a build without the helper's APKs")
# Both pinned tarballs carry the same LICENSE and NOTICE.txt (compared when they were pinned), so
# one copy, from the newest, is installed beside the APKs.
set(_licence_version 8.0.10)

# A folder named on purpose must hold every tarball; the default one may hold none. A tarball
# whose hash is not the pinned one is never used, in either.
set(_helper_source_dir ${KESTRO_HELPER_APK_DIR})
if(NOT _helper_source_dir)
  set(_helper_source_dir ${_default_helper_apk_dir})
endif()
set(KESTRO_HELPER_APKS ON)
foreach(entry IN LISTS KESTRO_HELPER_VERSIONS)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 version)
  list(GET entry 2 sha256)
  set(tarball ${_helper_source_dir}/${KESTRO_HELPER_PACKAGE}-${version}.tgz)
  if(NOT EXISTS ${tarball})
    if(KESTRO_HELPER_APK_DIR)
      message(FATAL_ERROR "KESTRO_HELPER_APK_DIR=${KESTRO_HELPER_APK_DIR} has no ${KESTRO_HELPER_PACKAGE}-${version}.tgz; "
                          "scripts/fetch-helper-apks.sh ${KESTRO_HELPER_APK_DIR} fetches the pinned tarballs.")
    endif()
    set(KESTRO_HELPER_APKS OFF)
    continue()
  endif()
  file(SHA256 ${tarball} actual)
  if(NOT actual STREQUAL sha256)
    message(FATAL_ERROR "${tarball} is not the pinned ${KESTRO_HELPER_PACKAGE}@${version}:\n"
                        "  expected SHA-256 ${sha256}\n  found    SHA-256 ${actual}\n"
                        "Nothing from it is used; scripts/fetch-helper-apks.sh fetches the pinned one again.")
  endif()
  # A tarball replaced after this check configures the build again, and is checked again.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tarball})
endforeach()
if(KESTRO_HELPER_APKS)
  message(STATUS "Helper input method: the pinned tarballs from ${_helper_source_dir}")
else()
  message(STATUS "Helper input method: the pinned tarballs are not all in ${_helper_source_dir}, so the build leaves out its APKs "
                 "(scripts/fetch-helper-apks.sh fetches them)")
endif()

set(KESTRO_HELPER_DIR ${PROJECT_BINARY_DIR}/helper)
set(KESTRO_HELPER_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/kestro/helper)
file(MAKE_DIRECTORY ${KESTRO_HELPER_DIR})

set(_outputs)
set(_header_entries)
foreach(entry IN LISTS KESTRO_HELPER_VERSIONS)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 version)
  list(GET entry 1 min_sdk)
  set(name ${KESTRO_HELPER_PACKAGE}-${version})
  set(tarball ${_helper_source_dir}/${name}.tgz)
  set(unpack ${KESTRO_HELPER_DIR}/unpack-${version})
  set(apk ${KESTRO_HELPER_DIR}/${name}.apk)
  string(APPEND _header_entries "    {\"${version}\", ${min_sdk}, \"${name}.apk\"},\n")
  if(NOT KESTRO_HELPER_APKS)
    continue()
  endif()

  set(members package/apks/settings_apk-debug.apk)
  set(copies COMMAND ${CMAKE_COMMAND} -E copy ${unpack}/package/apks/settings_apk-debug.apk ${apk})
  set(outputs ${apk})
  if(version STREQUAL _licence_version)
    list(APPEND members package/LICENSE package/NOTICE.txt)
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy ${unpack}/package/LICENSE ${unpack}/package/NOTICE.txt
                               ${KESTRO_HELPER_DIR}/)
    list(APPEND outputs ${KESTRO_HELPER_DIR}/LICENSE ${KESTRO_HELPER_DIR}/NOTICE.txt)
  endif()
  # Only the named members are taken out; a tarball without them fails here.
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${unpack}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${unpack}
    COMMAND ${CMAKE_COMMAND} -E chdir ${unpack} ${CMAKE_COMMAND} -E tar xzf ${tarball} -- ${members}
    ${copies}
    DEPENDS ${tarball}
    COMMENT "Taking the APK out of ${name}.tgz"
    VERBATIM)
  list(APPEND _outputs ${outputs})
endforeach()

add_custom_target(kestro_helper_apk_files ALL DEPENDS ${_outputs})
if(KESTRO_HELPER_APKS)
  install(FILES ${_outputs} DESTINATION ${KESTRO_HELPER_INSTALL_DIR} COMPONENT helper)
  set(_built 1)
else()
  # Files left from an earlier configuration that had the tarballs would be found by programs run
  # from this build tree, unlike what the header below says.
  file(REMOVE_RECURSE ${KESTRO_HELPER_DIR})
  file(MAKE_DIRECTORY ${KESTRO_HELPER_DIR})
  set(_built 0)
endif()

# The installed folder is found from the running executable (bin/../share/kestro/helper), so the
# same binary works from any prefix, the .deb's /usr included.
file(RELATIVE_PATH _from_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${KESTRO_HELPER_INSTALL_DIR})
set(_header ${PROJECT_BINARY_DIR}/generated/helper_apk_files.h)
file(CONFIGURE OUTPUT ${_header} @ONLY CONTENT [=[
#pragma once

// Generated by cmake/KestroHelperApk.cmake: the helper input method's APKs and where they are.

#include <string_view>

// 1 when this build tree holds the files (kBuildTreeDir), 0 when it was built without them.
#define KESTRO_HELPER_APKS_BUILT @_built@

namespace kestro::helper_apk {

// The Android package name of the helper (what `pm` lists once it is installed).
inline constexpr std::string_view kPackageName = "@KESTRO_HELPER_PACKAGE@";

struct APKFile {
    std::string_view version;
    int minimumSdk;  // the lowest ro.build.version.sdk this APK installs on
    std::string_view fileName;
};

// Newest first: a box takes the first file whose minimumSdk it meets.
inline constexpr APKFile kFiles[] = {
@_header_entries@};

// Where the files are in the build tree (absolute), for runs from the build folder and tests.
inline constexpr std::string_view kBuildTreeDir = "@KESTRO_HELPER_DIR@";

// Where they are after installation, relative to the folder of the installed executables.
inline constexpr std::string_view kInstalledDirFromExecutable = "@_from_bin@";

}  // namespace kestro::helper_apk
]=])

add_library(kestro_helper_apk INTERFACE)
target_include_directories(kestro_helper_apk INTERFACE ${PROJECT_BINARY_DIR}/generated)
# Whatever links this finds the files in place when it runs from the build tree.
add_dependencies(kestro_helper_apk kestro_helper_apk_files)
