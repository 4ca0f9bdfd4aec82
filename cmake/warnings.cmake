# The warnings every source of ours is compiled with. Included by CMakeLists.txt; run as a script
# (cmake -P cmake/warnings.cmake) it prints them one per line, for builds made outside CMake
# (scripts/check-macos).
set(ZVM_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2 -Wcast-align)

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE ";" "\n" zvm_warning_lines "${ZVM_WARNINGS}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${zvm_warning_lines}")
endif()
