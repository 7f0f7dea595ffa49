# Every test runs through tests/isolate.sh: its own network namespace (only
# loopback), its own HOME/XDG dirs and the offscreen platform, so no test can
# reach this machine's network or the real user's settings, and tests that bind
# the fixed protocol ports can run in parallel.
set(TARNIX_ISOLATE ${CMAKE_SOURCE_DIR}/tests/isolate.sh)

# Labels: "threads" marks the tests of the program's own threads, which
# scripts/test.sh runs again in a ThreadSanitizer tree (ctest -L threads).
# Each label L also makes a target tests_L that builds just its tests.
function(tarnix_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  add_test(NAME ${name} COMMAND ${TARNIX_ISOLATE} $<TARGET_FILE:${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "TARNIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "TARNIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  # A test function that hangs is ended by QtTest's watchdog, which names it
  # and prints where the threads stood, at half the test's time-out: well
  # before CTest would end the whole test without a word.
  math(EXPR function_ms "${T_TIMEOUT} * 500")
  list(APPEND env "QTEST_FUNCTION_TIMEOUT=${function_ms}")
  if(TARNIX_TSAN)
    # Qt is not built with ThreadSanitizer: the suppressions keep its own
    # threads (QtTest's watchdog) out.
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    foreach(label IN LISTS T_LABELS)
      if(NOT TARGET tests_${label})
        add_custom_target(tests_${label})
      endif()
      add_dependencies(tests_${label} ${name})
    endforeach()
  endif()
endfunction()
