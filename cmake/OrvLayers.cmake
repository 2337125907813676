# The table scripts/check-layers reads: each product target's folder, the
# sources it names, what it links and its place in its stacks, written as
# BUILD/layers.json. A link added here is what lets a part include another;
# nothing else lists it.

# orv_stack_place(TARGET STACK ROW [STACK ROW ...]): where TARGET sits in
# each stack it belongs to, row 1 at the bottom, as the README draws the
# stacks. A target may link only targets below it in a stack they share, or
# on its own row in its own folder.
function(orv_stack_place target)
  set(places ${ARGN})
  list(LENGTH places count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "orv_stack_place(${target}): give STACK ROW pairs")
  endif()
  set_property(TARGET ${target} PROPERTY ORV_STACK_PLACES ${places})
endfunction()

# The product's targets in `dir` and below; tests and benchmarks are not
# layers.
function(orv_layer_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    cmake_path(RELATIVE_PATH sub BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(relative MATCHES "^(tests|bench)(/|$)")
      continue()
    endif()
    orv_layer_targets(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The tree's targets among `links`, as a JSON array; a private dependency of
# a static library ($<LINK_ONLY:...>) gives no headers and is left out.
function(orv_layer_links links known out)
  set(array "[]")
  set(index 0)
  foreach(link IN LISTS links)
    if(link IN_LIST known)
      string(JSON array SET "${array}" ${index} "\"${link}\"")
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} "${array}" PARENT_SCOPE)
endfunction()

function(orv_write_layer_table)
  set(known "")
  orv_layer_targets(${PROJECT_SOURCE_DIR} candidates)
  foreach(target IN LISTS candidates)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "UTILITY")
      list(APPEND known ${target})
    endif()
  endforeach()

  set(table "{}")
  foreach(target IN LISTS known)
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE folder)
    set(sources "[]")
    set(index 0)
    get_target_property(files ${target} SOURCES)
    foreach(file IN LISTS files)
      # Generated files and other targets' objects are no part's own sources.
      if(NOT file OR file MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${dir} NORMALIZE)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${file} NORMALIZE inside)
      if(NOT inside OR file MATCHES "^${PROJECT_BINARY_DIR}/")
        continue()
      endif()
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      string(JSON sources SET "${sources}" ${index} "\"${file}\"")
      math(EXPR index "${index} + 1")
    endforeach()
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    get_target_property(usage ${target} INTERFACE_LINK_LIBRARIES)
    orv_layer_links("${links}" "${known}" links)
    orv_layer_links("${usage}" "${known}" usage)
    set(place "{}")
    get_target_property(places ${target} ORV_STACK_PLACES)
    if(places)
      while(places)
        list(POP_FRONT places stack row)
        string(JSON place SET "${place}" ${stack} ${row})
      endwhile()
    endif()
    set(entry "{}")
    string(JSON entry SET "${entry}" folder "\"${folder}\"")
    # Its row in each stack it belongs to.
    string(JSON entry SET "${entry}" place "${place}")
    string(JSON entry SET "${entry}" sources "${sources}")
    # What its sources may include: these targets and what they pass on.
    string(JSON entry SET "${entry}" links "${links}")
    # What it passes on to the targets that link it.
    string(JSON entry SET "${entry}" usage "${usage}")
    string(JSON table SET "${table}" ${target} "${entry}")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/layers.json CONTENT "${table}\n")
endfunction()
