# Run by CPack on the staged files before it makes the packages (CPACK_PRE_BUILD_SCRIPTS): takes
# the .comment and .note sections out of the programs, which only name the compiler and tools
# that built them, as Debian's dh_strip does. The build ID (.note.gnu.build-id) stays.
find_program(_objcopy objcopy REQUIRED)
# One staging folder per component: <component>/usr/bin/<program>.
file(GLOB _programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*")
foreach(program IN LISTS _programs)
  execute_process(COMMAND ${_objcopy} --remove-section=.comment --remove-section=.note ${program}
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy could not clean ${program}: ${error}")
  endif()
endforeach()
