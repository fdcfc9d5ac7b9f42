# Refuses the includes of src/ that break the layers, naming file and line:
#   - a quoted include that climbs out of its folder ("../…");
#   - a quoted include of a header the file's layer does not see (a layer above it, a sibling,
#     or no header of src/ at all, such as "unistd.h");
#   - an angle include other than a standard C++ header, unless the layer may use it: operating-
#     system and GLib headers in platform/linux and shell, the GUI libraries in shell alone, and
#     the libraries a layer links (curl, OpenSSL, sodium in common; Brotli in config; nlohmann
#     from common up).
# Run as: cmake -DTORVI_SOURCE_DIR=<src> -DTORVI_LAYERS_FILE=<file> [-DTORVI_STAMP=<file>] -P check_includes.cmake
# The layers file (written by the build) sets TORVI_SEES_<layer> for each folder of src/ and for
# main: the folders and headers of src/ that the layer's sources may include. The stamp is touched
# when every include is in order.
cmake_minimum_required(VERSION 3.25)

include("${TORVI_LAYERS_FILE}")

# Library headers as regular expressions on the name between the angle brackets: the GUI
# libraries, the libraries of the layers above platform, and those each layer may include beside
# the standard C++ headers.
set(kGui "^(gtk|gdk|gdk-pixbuf|webkit2|webkit|jsc|libsoup|libdbusmenu-[a-z]+|cairo|pango|atk)/")
set(kUpper "^(nlohmann|curl|openssl|brotli)/|^sodium\\.h$")
set(TORVI_LIBRARIES_common "^(curl|openssl|nlohmann)/|^sodium\\.h$")
set(TORVI_LIBRARIES_config "^(brotli|nlohmann)/")
set(TORVI_LIBRARIES_game "^nlohmann/")
set(TORVI_LIBRARIES_update "^nlohmann/")
set(TORVI_LIBRARIES_launcher "^nlohmann/")

# The layer a file of src/ belongs to, and whether it lies in platform/linux, the one place below
# the shell that may use operating-system headers.
function(layer_of relative out_layer out_system)
  set(system FALSE)
  if(relative MATCHES "^platform/linux/")
    set(layer platform)
    set(system TRUE)
  elseif(relative MATCHES "^([^/]+)/")
    set(layer "${CMAKE_MATCH_1}")
  else()
    set(layer main)
  endif()
  set(${out_layer} "${layer}" PARENT_SCOPE)
  set(${out_system} ${system} PARENT_SCOPE)
endfunction()

# Whether `header` is one of the entries `seen` (a folder or a header of src/) or lies inside one.
function(is_seen header seen out)
  set(found FALSE)
  foreach(entry IN LISTS seen)
    string(LENGTH "${entry}/" length)
    string(SUBSTRING "${header}" 0 ${length} head)
    if(header STREQUAL entry OR head STREQUAL "${entry}/")
      set(found TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The reason `header` (between quotes) may not be included from `relative`, or nothing.
function(quoted_fault relative layer header out)
  set(fault "")
  get_filename_component(folder "${relative}" DIRECTORY)
  if(header MATCHES "(^|/)\\.\\.(/|$)")
    set(fault "the include \"${header}\" climbs out of its folder; name the header from its layer's folder")
  elseif(NOT EXISTS "${TORVI_SOURCE_DIR}/${folder}/${header}" OR folder STREQUAL "")
    is_seen("${header}" "${TORVI_SEES_${layer}}" seen)
    if(NOT seen)
      list(JOIN TORVI_SEES_${layer} ", " visible)
      set(fault "the ${layer} layer does not see \"${header}\"; it sees ${visible}")
    endif()
  endif()
  set(${out} "${fault}" PARENT_SCOPE)
endfunction()

# The reason `header` (between angle brackets) may not be included from the layer, or nothing.
# The shell may use every library and the operating system; a bare name is a standard C++ header.
function(angle_fault layer system header out)
  set(fault "")
  set(allowed "${TORVI_LIBRARIES_${layer}}")
  if(layer STREQUAL "shell" OR header MATCHES "^[a-z_]+$")
  elseif(NOT allowed STREQUAL "" AND header MATCHES "${allowed}")
  elseif(header MATCHES "${kGui}")
    set(fault "<${header}> is a GUI library header, used in src/shell/ only")
  elseif(header MATCHES "${kUpper}" AND system)
    set(fault "<${header}> belongs to a layer above platform")
  elseif(header MATCHES "${kUpper}")
    set(fault "<${header}> is a library header the ${layer} layer does not use")
  elseif(NOT system)
    set(fault "<${header}> is an operating-system header, used in src/platform/linux/ and src/shell/ only")
  endif()
  set(${out} "${fault}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${TORVI_SOURCE_DIR}" "${TORVI_SOURCE_DIR}/*.h" "${TORVI_SOURCE_DIR}/*.cpp"
     "${TORVI_SOURCE_DIR}/*.h.in")
list(SORT sources)
set(faults 0)
foreach(relative IN LISTS sources)
  layer_of("${relative}" layer system)
  # One list element per line: the characters that would join or split elements go first.
  file(READ "${TORVI_SOURCE_DIR}/${relative}" text)
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">]")
      continue()
    endif()
    set(header "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL "\"")
      quoted_fault("${relative}" "${layer}" "${header}" fault)
    else()
      angle_fault("${layer}" ${system} "${header}" fault)
    endif()
    if(NOT fault STREQUAL "")
      message(NOTICE "src/${relative}:${number}: error: ${fault}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) of src/ break the layers (see above).")
endif()
if(TORVI_STAMP)
  file(TOUCH "${TORVI_STAMP}")
endif()
