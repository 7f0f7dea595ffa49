# Every test runs through tests/isolate.sh: its own network namespace (only
# loopback), its own HOME/XDG dirs and the offscreen platform, so no test can
# reach this machine's network or the real user's settings, and tests that bind
# the fixed protocol ports can run in parallel.
set(TARNIX_ISOLATE ${CMAKE_SOURCE_DIR}/tests/isolate.sh)

function(tarnix_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  add_test(NAME ${name} COMMAND ${TARNIX_ISOLATE} $<TARGET_FILE:${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TARNIX_SOURCE_DIR=${CMAKE_SOURCE_DIR};TARNIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
