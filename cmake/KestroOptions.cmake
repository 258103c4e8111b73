# Warnings, sanitizers and the asio configuration shared by every target.
add_library(kestro_options INTERFACE)
target_compile_options(kestro_options INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
# asio decides on aligned allocation from whatever standard headers came before it; fixing the
# choice keeps every file on the same allocator (ASan reports mismatches otherwise).
target_compile_definitions(kestro_options INTERFACE ASIO_NO_DEPRECATED ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE
                                                   ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 needs the flag spelled out for coroutines in some asio headers.
  target_compile_options(kestro_options INTERFACE -fcoroutines)
endif()

if(NOT KESTRO_SANITIZE AND NOT KESTRO_FUZZ)
  # The hardening that Debian's packages get by default (dpkg-buildflags): every box is a source
  # of hostile input, and the .deb is built from this configuration. Fortified functions need
  # optimisation, so a Debug build goes without them; sanitizer builds bring their own checks.
  target_compile_options(kestro_options INTERFACE -fstack-protector-strong -Wformat -Werror=format-security
                                                  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(kestro_options INTERFACE -Wl,-z,relro)
endif()

if(KESTRO_SANITIZE)
  string(REPLACE ";" "," _kestro_san "${KESTRO_SANITIZE}")
  target_compile_options(kestro_options INTERFACE -fsanitize=${_kestro_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(kestro_options INTERFACE -fno-sanitize=function)
  endif()
  target_link_options(kestro_options INTERFACE -fsanitize=${_kestro_san})
endif()

if(KESTRO_FUZZ)
  # clang 14 cannot emit its function sanitizer for coroutines.
  target_compile_options(kestro_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function)
  target_link_options(kestro_options INTERFACE -fsanitize=address,undefined)
endif()

# Adds a static library for one folder of src/: every .cpp in it, public include root src/.
function(kestro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kestro_options ${ARG_DEPS})
endfunction()

# kestro_tests_<label> builds what the tests with that CTest label run, so that a build that runs
# only some labels (scripts/test.sh's TSan build) compiles only those. Every place that registers
# tests names here the programs they run.
function(kestro_label_needs label)
  if(NOT TARGET kestro_tests_${label})
    add_custom_target(kestro_tests_${label})
  endif()
  add_dependencies(kestro_tests_${label} ${ARGN})
endfunction()

# Adds a GoogleTest executable and registers its tests with CTest under a label.
function(kestro_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main kestro_options)
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} DISCOVERY_TIMEOUT 60)
  kestro_label_needs(${ARG_LABEL} ${name})
endfunction()

# Adds a fuzz target: SOURCES define LLVMFuzzerTestOneInput, CORPUS is the folder of committed seeds
# and REGRESSIONS lists further inputs (files or folders) that once failed, kept out of the corpus.
#  - Every build with tests makes <name>_replay, the same sources with a plain main
#    (tests/fuzz/replay_main.cpp), and registers it as test <name>_replay (label unit) over the
#    corpus and the regressions: an ordinary run, and the sanitizer runs, replay every known input.
#  - A KESTRO_FUZZ build (clang) makes the libFuzzer executable <name>; scripts/run-fuzzers.sh runs
#    every registered target for a while over a copy of its corpus.
if(KESTRO_FUZZ AND NOT TARGET kestro_fuzzers)
  add_custom_target(kestro_fuzzers)
endif()
function(kestro_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS;REGRESSIONS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "kestro_fuzzer(${name}): CORPUS names no folder")
  endif()
  if(KESTRO_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestro_options)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(kestro_fuzzers ${name})
    set_property(GLOBAL APPEND PROPERTY KESTRO_FUZZER_LIST "$<TARGET_FILE:${name}> ${ARG_CORPUS}")
  elseif(KESTRO_BUILD_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS} kestro_options)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS} ${ARG_REGRESSIONS})
    set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 300)
    kestro_label_needs(unit ${name}_replay)
  endif()
endfunction()
