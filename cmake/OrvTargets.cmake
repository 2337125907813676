# What every target of the tree shares.

# The tree root is the one include root: sources name headers by folder and
# file ("logging/Logger.h"). The lowest targets offer it; the others get it
# through what they link. scripts/check-layers keeps the includes downward.
add_library(orv_tree INTERFACE)
target_include_directories(orv_tree INTERFACE ${PROJECT_SOURCE_DIR})

# Our warnings, linked privately by every target so that they never reach a
# target outside the tree.
add_library(orv_warnings INTERFACE)
target_compile_options(orv_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wshadow>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<AND:$<BOOL:${ORV_WERROR}>,$<COMPILE_LANGUAGE:C,CXX>>:-Werror>)
# Sanitizer instrumentation misleads GCC's flow analysis (std::regex, for
# one, then looks uninitialised); those reports stay warnings.
if(ORV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(orv_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wno-error=maybe-uninitialized>)
endif()
