# The fetch step for the helper input method: puts the pinned npm tarballs (KestroHelperApkPins.cmake)
# into a folder, for a build to take with -DKESTRO_HELPER_APK_DIR. The only part of building Kestro
# that uses the network; scripts/fetch-helper-apks.sh runs it:
#
#   cmake -DNPM=/usr/bin/npm -DDEST=<folder> -P FetchHelperApks.cmake
#
# A tarball already there with the pinned SHA-256 is kept, so a second run fetches nothing. A new
# one is written under a temporary name and renamed only after its hash matched, so an interrupted
# or tampered download never looks like a finished one. Any failure stops with a message that says
# what to do.
cmake_minimum_required(VERSION 3.25)

foreach(var NPM DEST)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "FetchHelperApks.cmake: ${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/KestroHelperApkPins.cmake)
file(MAKE_DIRECTORY "${DEST}")

foreach(entry IN LISTS KESTRO_HELPER_VERSIONS)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 version)
  list(GET entry 2 sha256)
  set(spec "${KESTRO_HELPER_PACKAGE}@${version}")
  set(tarball "${DEST}/${KESTRO_HELPER_PACKAGE}-${version}.tgz")
  if(EXISTS "${tarball}")
    file(SHA256 "${tarball}" have)
    if(have STREQUAL sha256)
      message(STATUS "${spec}: already in ${DEST}, SHA-256 as pinned")
      continue()
    endif()
    message(STATUS "${spec}: the file in ${DEST} is not the pinned one; fetching it again")
    file(REMOVE "${tarball}")
  endif()

  set(work "${DEST}/.npm-pack-${KESTRO_HELPER_PACKAGE}-${version}")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  message(STATUS "Fetching ${spec} from the npm registry (npm pack)")
  # --ignore-scripts: nothing of the package runs here; only its files are wanted.
  execute_process(
    COMMAND "${NPM}" pack "${spec}" --pack-destination "${work}" --ignore-scripts --no-audit --no-fund
            --loglevel=error
    WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    TIMEOUT 600)
  file(GLOB fetched "${work}/*.tgz")
  list(LENGTH fetched count)
  if(NOT result EQUAL 0 OR NOT count EQUAL 1)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "Could not fetch ${spec} with npm pack (exit: ${result}).\nnpm said:\n${err}${out}")
  endif()
  file(SHA256 "${fetched}" actual)
  if(NOT actual STREQUAL sha256)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR
      "${spec}: the tarball from the npm registry is not the one Kestro was pinned to.\n"
      "  expected SHA-256 ${sha256}\n"
      "  received SHA-256 ${actual}\n"
      "Nothing from it is kept. If the new tarball is trusted, update the pinned hash in "
      "cmake/KestroHelperApkPins.cmake.")
  endif()
  file(RENAME "${fetched}" "${tarball}")
  file(REMOVE_RECURSE "${work}")
  message(STATUS "${spec}: SHA-256 ${actual} as pinned, saved as ${tarball}")
endforeach()
