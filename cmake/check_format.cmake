# Fails, naming each file, when a C++ file of the tree differs from the style in .clang-format.
#   cmake -DTORVI_SOURCE_DIR=<tree> -DTORVI_CLANG_FORMAT=<clang-format> -P check_format.cmake
foreach(folder src tests tools bench)
  # Not the *.h.in templates: their @NAME@ places are not C++.
  file(GLOB_RECURSE found "${TORVI_SOURCE_DIR}/${folder}/*.cpp" "${TORVI_SOURCE_DIR}/${folder}/*.h")
  list(APPEND files ${found})
endforeach()
list(SORT files)
set(differing "")
foreach(path IN LISTS files)
  execute_process(COMMAND "${TORVI_CLANG_FORMAT}" --dry-run --Werror --style=file "${path}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(NOT result EQUAL 0)
    file(RELATIVE_PATH relative "${TORVI_SOURCE_DIR}" "${path}")
    list(APPEND differing "${relative}")
  endif()
endforeach()
list(LENGTH files checked)
if(differing)
  list(JOIN differing "\n  " listed)
  message(FATAL_ERROR "These files differ from the style in .clang-format (clang-format -i FILE mends them):\n  ${listed}")
endif()
message(STATUS "${checked} C++ files follow .clang-format")
