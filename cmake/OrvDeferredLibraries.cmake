# Programs that load their heavier shared libraries at first use.

# orv_defer_libraries(TARGET): TARGET, an executable whose sources and links
# are already set, keeps at start-up only the libraries every start needs;
# the others are opened at the first call of one of their functions. A copy
# linked the ordinary way, TARGET_eager, tells which functions need stubs.
function(orv_defer_libraries target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  add_executable(${target}_eager EXCLUDE_FROM_ALL ${sources})
  target_link_libraries(${target}_eager PRIVATE ${libraries})
  # Compiled as the target is, whatever the target is given later.
  foreach(property COMPILE_DEFINITIONS INCLUDE_DIRECTORIES COMPILE_OPTIONS)
    set_property(TARGET ${target}_eager APPEND PROPERTY ${property}
                 $<TARGET_PROPERTY:${target},${property}>)
  endforeach()
  get_target_property(places ${target} ORV_STACK_PLACES)
  if(places)
    set_property(TARGET ${target}_eager PROPERTY ORV_STACK_PLACES ${places})
  endif()
  set(stubs ${CMAKE_CURRENT_BINARY_DIR}/${target}-deferred.s)
  add_custom_command(OUTPUT ${stubs}
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/deferred-stubs.sh ${stubs} $<TARGET_FILE:${target}_eager>
    DEPENDS ${target}_eager ${PROJECT_SOURCE_DIR}/cmake/deferred-stubs.sh
    COMMENT "Writing the deferred-library stubs of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${stubs})
  target_link_options(${target} PRIVATE LINKER:--as-needed)
endfunction()
