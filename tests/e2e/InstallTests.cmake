# The installed layout end to end: the test builds a tree of its own with the
# test extension's ids, installs it into a temporary DESTDIR, and real
# browsers start the installed host through the installed manifests.
orv_gtest(NAME e2e_install_test
  SOURCES InstallTest.cpp
  LIBS orv_e2e_support orv_platform orv_test_run
  LABELS browser
  TIMEOUT 1800
  # One tree serves every case, and each install points its uninstall target
  # at its own prefix: a case must not install between another's steps.
  RESOURCE_LOCK orv_install_tree)
target_compile_definitions(e2e_install_test PRIVATE CMAKE_PROGRAM="${CMAKE_COMMAND}")

# The install step's own program, with a stand-in for the control's library.
add_library(orv_test_install_control SHARED InstallStepControl.cpp)
set_target_properties(orv_test_install_control PROPERTIES CXX_VISIBILITY_PRESET hidden)
target_include_directories(orv_test_install_control PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(orv_test_install_control PRIVATE orv_platform orv_tree orv_warnings)
orv_gtest(NAME install_step_test SOURCES InstallStepTest.cpp LIBS orv_platform orv_test_run)
target_compile_definitions(install_step_test PRIVATE
  ORV_INSTALL_STEP="$<TARGET_FILE:orv_install_step>"
  ORV_TEST_CONTROL="$<TARGET_FILE:orv_test_install_control>"
  CMAKE_PROGRAM="${CMAKE_COMMAND}")
add_dependencies(install_step_test orv_install_step orv_test_install_control)
