# Fetches one npm package at a pinned version with `npm pack` and keeps the tarball only if its
# SHA-256 is the pinned one. Run in script mode by the build (see KestroHelperApk.cmake):
#
#   cmake -DNPM=/usr/bin/npm -DPACKAGE=name -DVERSION=1.2.3 -DSHA256=<hex> -DOUTPUT=<file.tgz>
#         -P FetchNpmPackage.cmake
#
# The tarball is written under a temporary name and renamed only after its hash matched, so an
# interrupted or tampered download never looks like a finished one to the next build. Any failure
# stops the build with a message that says what to do; nothing is skipped.
cmake_minimum_required(VERSION 3.25)

foreach(var NPM PACKAGE VERSION SHA256 OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "FetchNpmPackage.cmake: ${var} is not set")
  endif()
endforeach()

set(_spec "${PACKAGE}@${VERSION}")
get_filename_component(_dir "${OUTPUT}" DIRECTORY)
set(_work "${_dir}/.npm-pack-${PACKAGE}-${VERSION}")
file(REMOVE_RECURSE "${_work}")
file(MAKE_DIRECTORY "${_work}")

message(STATUS "Fetching ${_spec} from the npm registry (npm pack)")
# --ignore-scripts: nothing of the package runs here; we only want its files.
execute_process(
  COMMAND "${NPM}" pack "${_spec}" --pack-destination "${_work}" --ignore-scripts --no-audit --no-fund
          --loglevel=error
  WORKING_DIRECTORY "${_work}"
  RESULT_VARIABLE _result
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 600)
file(GLOB _tarballs "${_work}/*.tgz")
list(LENGTH _tarballs _count)
if(NOT _result EQUAL 0 OR NOT _count EQUAL 1)
  file(REMOVE_RECURSE "${_work}")
  message(FATAL_ERROR
    "Could not fetch ${_spec} with npm pack (exit: ${_result}).\n"
    "The build needs the npm registry for the helper input method's APKs.\n"
    "npm said:\n${_err}${_out}")
endif()

file(SHA256 "${_tarballs}" _actual)
if(NOT _actual STREQUAL SHA256)
  file(REMOVE_RECURSE "${_work}")
  message(FATAL_ERROR
    "${_spec}: the tarball from the npm registry is not the one this build was pinned to.\n"
    "  expected SHA-256 ${SHA256}\n"
    "  received SHA-256 ${_actual}\n"
    "Nothing from it is used. If the new tarball is trusted, update the pinned hash in "
    "cmake/KestroHelperApk.cmake.")
endif()

file(RENAME "${_tarballs}" "${OUTPUT}")
file(REMOVE_RECURSE "${_work}")
message(STATUS "${_spec}: SHA-256 ${_actual} as pinned")
