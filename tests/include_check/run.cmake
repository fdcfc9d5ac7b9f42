# Runs the include check on the fixture tree beside this file, under the build's own layers, and
# compares the places it refuses with the list below: each refused include once, nothing else.
#   cmake -DTORVI_CHECK=<check_includes.cmake> -DTORVI_LAYERS_FILE=<file> -P run.cmake
cmake_minimum_required(VERSION 3.25)

set(expected
  src/common/climbs.cpp:2            # "../" out of its folder
  src/common/system.cpp:4            # <unistd.h> in common
  src/common/system.cpp:5            # "unistd.h", no header of src/
  src/game/sibling.cpp:3             # the sibling update
  src/game/sibling.cpp:4             # curl outside common
  src/launcher/gui.cpp:1             # the shell above
  src/launcher/gui.cpp:2             # GTK outside shell
  src/main.cpp:2                     # <pthread.h> in main.cpp
  src/platform/iface.h:1             # an operating-system header in an interface
  src/platform/linux/impl.cpp:3      # common, a layer above
  src/platform/linux/impl.cpp:6      # nlohmann below common
  src/platform/linux/impl.cpp:7      # GTK in platform
)

execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DTORVI_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/src" "-DTORVI_LAYERS_FILE=${TORVI_LAYERS_FILE}"
          -P "${TORVI_CHECK}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
string(REGEX MATCHALL "src/[^:\n]+:[0-9]+: error" refused "${output}")
list(TRANSFORM refused REPLACE ": error$" "")
if(result EQUAL 0 OR NOT refused STREQUAL expected)
  list(JOIN expected "\n  " want)
  list(JOIN refused "\n  " got)
  message(FATAL_ERROR "The include check refused\n  ${got}\nwhere it should refuse\n  ${want}\n(exit ${result})\n${output}")
endif()
