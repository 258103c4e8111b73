# The one recipe of the UI tests. kestro_ui_test(<name> SOURCES … DEPS …) makes a GoogleTest
# executable with the Qt main of ui_test_main.cpp and registers its tests with CTest under the
# label `ui`, on the offscreen platform. Screenshots go to <build folder of the test>/screenshots.
function(kestro_ui_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ui_test_main.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestro_platform Qt6::Test Qt6::Quick GTest::gtest GTest::gmock
                        kestro_options)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE KESTRO_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}/screenshots")
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ui TIMEOUT 300 ENVIRONMENT QT_QPA_PLATFORM=offscreen
    DISCOVERY_TIMEOUT 60)
  kestro_label_needs(ui ${name})
endfunction()
