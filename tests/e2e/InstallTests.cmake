# The installed layout end to end: the test builds a tree of its own with the
# test extension's ids, installs it into a temporary DESTDIR, and real
# browsers start the installed host through the installed manifests.
orv_gtest(NAME e2e_install_test
  SOURCES InstallTest.cpp
  LIBS orv_e2e_support orv_platform
  LABELS browser
  TIMEOUT 1800)
target_compile_definitions(e2e_install_test PRIVATE CMAKE_PROGRAM="${CMAKE_COMMAND}")
