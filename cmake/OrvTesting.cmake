include(GoogleTest)

# orv_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK r])
# One GoogleTest program; its cases are registered with CTest when the test
# run starts, so building never runs test code. Label "threaded" puts the
# program into the ThreadSanitizer run, label "browser" keeps it out of the
# sanitizer runs. Cases that share a resource named by RESOURCE_LOCK never
# run at the same time.
function(orv_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads orv_tree orv_warnings)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    ORV_BUILD_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
