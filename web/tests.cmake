# The page's own suites, run by CTest from the web folder. Both need
# node_modules (npm ci) and run offline; the browser suite drives Debian's
# Chromium against the built page in ../dist and builds it when it is missing.
find_program(TORVI_NPM npm)
if(TORVI_NPM)
  add_test(NAME web_unit COMMAND ${TORVI_NPM} run test:unit WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  add_test(NAME web_browser COMMAND ${TORVI_NPM} run test:browser WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  set_tests_properties(web_unit PROPERTIES LABELS web TIMEOUT 300)
  set_tests_properties(web_browser PROPERTIES LABELS web TIMEOUT 600)
  # The page's TypeScript and scripts against web/.prettierrc.json; names each file that differs.
  add_test(NAME format.web COMMAND ${TORVI_NPM} run --silent format:check WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  set_tests_properties(format.web PROPERTIES LABELS "web;format" TIMEOUT 300)
  if(EXISTS /usr/bin/chromium)
    set_tests_properties(web_browser PROPERTIES ENVIRONMENT "TORVI_CHROMIUM=/usr/bin/chromium")
  endif()
endif()
