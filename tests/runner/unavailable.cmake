# The test that stands for a test group that cannot run: it fails with the reason, or, for a group
# left out on request (-DSKIPPED=ON), says that it was skipped and why.
#   cmake -DREASON=<text> [-DSKIPPED=ON] -P unavailable.cmake
if(SKIPPED)
  message("skipped: ${REASON}")
else()
  message(FATAL_ERROR "${REASON}")
endif()
