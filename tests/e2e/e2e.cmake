# End-to-end tests: the real Launcher.exe under Xvfb, driven by WebKitWebDriver. Each test method
# of the Python suites becomes one CTest test with its own X server and user folders.
find_package(Python3 COMPONENTS Interpreter)
find_program(TORVI_XVFB Xvfb)
find_program(TORVI_WEBKIT_WEBDRIVER WebKitWebDriver)
find_program(TORVI_XDOTOOL xdotool)
find_program(TORVI_XWININFO xwininfo)

# What they need, each with the Debian package that brings it. A program variable that names no
# file counts as missing (-DTORVI_WEBKIT_WEBDRIVER=/nowhere shows what a machine without it does).
set(_missing "")
if(NOT Python3_Interpreter_FOUND)
  list(APPEND _missing "python3 (Debian package python3)")
endif()
foreach(_need TORVI_XVFB:Xvfb:xvfb TORVI_WEBKIT_WEBDRIVER:WebKitWebDriver:webkit2gtk-driver
              TORVI_XDOTOOL:xdotool:xdotool TORVI_XWININFO:xwininfo:x11-utils)
  string(REPLACE ":" ";" _need "${_need}")
  list(GET _need 0 _variable)
  list(GET _need 1 _program)
  list(GET _need 2 _package)
  if(NOT EXISTS "${${_variable}}")
    list(APPEND _missing "${_program} (Debian package ${_package})")
  endif()
endforeach()

if(NOT TORVI_ALLOW_AUTOMATION)
  torvi_group_stand_in(e2e skipped "The end-to-end tests need a build with TORVI_ALLOW_AUTOMATION=ON (the dev preset)")
  set(_e2e OFF)
else()
  torvi_test_group(e2e "The end-to-end tests" "${_missing}" _e2e)
endif()
if(_e2e)
  set(TORVI_E2E_DIR "${CMAKE_CURRENT_LIST_DIR}")
  # Each test runs in a network namespace of its own where the machine allows one, so the launcher's
  # fixed development ports (127.0.0.1:8444 and :8445) are free for every test whatever else holds
  # them; where it does not, the tests that need the ports take them one at a time and skip when
  # another program has them.
  execute_process(COMMAND ${Python3_EXECUTABLE} -B -c
                    "import sys, harness; sys.exit(0 if harness.enter_private_network() else 1)"
                  WORKING_DIRECTORY "${TORVI_E2E_DIR}" RESULT_VARIABLE _private_network
                  OUTPUT_QUIET ERROR_QUIET)
  if(_private_network EQUAL 0)
    set(_private_network ON)
  else()
    set(_private_network OFF)
    message(STATUS "End-to-end tests: no private network namespace here; the development ports are shared")
  endif()
  # Each test leads a process group of its own, ended with it (see harness.py).
  set(TORVI_E2E_ENV "TORVI_LAUNCHER=$<TARGET_FILE:launcher>;PYTHONDONTWRITEBYTECODE=1;TORVI_E2E_OWN_GROUP=1"
      "TORVI_WEBKIT_WEBDRIVER=${TORVI_WEBKIT_WEBDRIVER}" "TORVI_LAUNCHER_VERSION=${PROJECT_VERSION}")
  if(_private_network)
    list(APPEND TORVI_E2E_ENV "TORVI_E2E_PRIVATE_NETWORK=1")
  endif()
  if(TARGET torvi_dev_update_service)
    list(APPEND TORVI_E2E_ENV "TORVI_DEV_UPDATE_SERVICE=$<TARGET_FILE:torvi_dev_update_service>"
         "TORVI_DEV_PKI_DIR=${CMAKE_SOURCE_DIR}/build/dev-pki")
  endif()
  if(TARGET torvi_sign_envelope)
    list(APPEND TORVI_E2E_ENV "TORVI_SIGN_ENVELOPE=$<TARGET_FILE:torvi_sign_envelope>")
  endif()
  # The self-update tests sign their releases with the development key that the build trusts.
  if(TARGET torvi_sign_envelope AND TORVI_UPDATE_PUBLIC_KEY_FILE)
    get_filename_component(_key_dir "${TORVI_UPDATE_PUBLIC_KEY_FILE}" DIRECTORY)
    list(APPEND TORVI_E2E_ENV "TORVI_SIGN_ENVELOPE=$<TARGET_FILE:torvi_sign_envelope>"
         "TORVI_UPDATE_KEY_SEED=${_key_dir}/update-key.seed")
  endif()
  file(GLOB TORVI_E2E_SUITES CONFIGURE_DEPENDS "${TORVI_E2E_DIR}/test_*.py")
  foreach(suite ${TORVI_E2E_SUITES})
    get_filename_component(module "${suite}" NAME_WE)
    # Classes and methods in file order, so each method is registered under its own class.
    file(STRINGS "${suite}" lines REGEX "^(class [A-Za-z0-9_]+\\(unittest\\.TestCase\\)|    def test_[a-z0-9_]+\\()")
    set(class "")
    foreach(line ${lines})
      if(line MATCHES "^class ([A-Za-z0-9_]+)")
        set(class "${CMAKE_MATCH_1}")
        continue()
      endif()
      string(REGEX REPLACE "^    def (test_[a-z0-9_]+).*" "\\1" method "${line}")
      add_test(NAME "e2e.${module}.${method}"
               COMMAND ${Python3_EXECUTABLE} -m unittest -v "${module}.${class}.${method}"
               WORKING_DIRECTORY "${TORVI_E2E_DIR}")
      set_tests_properties("e2e.${module}.${method}" PROPERTIES
        LABELS e2e TIMEOUT 600 ENVIRONMENT "${TORVI_E2E_ENV}" SKIP_REGULAR_EXPRESSION "OK \\(skipped=")
      if(TORVI_SANITIZE)
        # LeakSanitizer stays with the C++ suites: what GTK, WebKit and fontconfig keep to the end
        # of the launcher's process has stacks that end inside them.
        set_tests_properties("e2e.${module}.${method}" PROPERTIES
          ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0")
      endif()
      # The launcher's development build talks to 127.0.0.1:8444 and :8445; without private networks one
      # test at a time holds them (the page's own start-up check of the game catalog goes there too).
      if(NOT _private_network AND module MATCHES "^test_(install|page|game_life|self_update)$")
        set_tests_properties("e2e.${module}.${method}" PROPERTIES RESOURCE_LOCK dev_ports)
      endif()
    endforeach()
  endforeach()

  # The test of the test run itself: a run of a few of these tests, interrupted, leaves nothing.
  add_test(NAME runner.interrupt COMMAND ${Python3_EXECUTABLE} -m unittest -v interrupt_test
           WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/../runner")
  set_tests_properties(runner.interrupt PROPERTIES LABELS runner TIMEOUT 900
    ENVIRONMENT "TORVI_TEST_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1"
    SKIP_REGULAR_EXPRESSION "OK \\(skipped=")
endif()
