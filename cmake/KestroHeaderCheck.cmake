# kestro_header_check: one small translation unit per header under src/ that includes that header
# and nothing else, compiled on its own (never combined in a unity batch). A header that leans on
# something its includer happened to include first fails here, which the unity builds of the
# libraries would hide. Not part of `all`: scripts/test.sh builds it in the ordinary build.
file(GLOB_RECURSE _kestro_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
     ${PROJECT_SOURCE_DIR}/src/*.h)
list(SORT _kestro_headers)
set(_kestro_header_units)
foreach(header IN LISTS _kestro_headers)
  if(header MATCHES "^ui/" AND NOT KESTRO_BUILD_APP)
    continue()
  endif()
  string(REGEX REPLACE "\\.h$" ".cpp" unit "${header}")
  set(unit ${PROJECT_BINARY_DIR}/header_check/${unit})
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n")
  list(APPEND _kestro_header_units ${unit})
endforeach()

add_library(kestro_header_check OBJECT EXCLUDE_FROM_ALL ${_kestro_header_units})
set_target_properties(kestro_header_check PROPERTIES UNITY_BUILD OFF)
# Only the compile matters: no debug information to write.
target_compile_options(kestro_header_check PRIVATE -g0)
# The libraries at the top of the dependency graph bring every include folder and definition.
target_link_libraries(kestro_header_check PRIVATE kestro_cli kestro_discovery kestro_store kestro_keys)
if(KESTRO_BUILD_APP)
  target_link_libraries(kestro_header_check PRIVATE kestro_ui_app kestro_ui_device kestro_ui_remote kestro_ui_link
                        Qt6::Multimedia Qt6::DBus)
endif()
