# The end of an install: the build tree's notes of it. ORV_BUILD_DIR's
# install_prefix.txt names the prefix for the uninstall target, and CMake
# writes its install_manifest.txt beside it after this script. Either may be
# another user's from a `sudo` install before a staged one: a new note is
# renamed over the old, and an old manifest its owner cannot write is
# removed so that CMake writes its own, as the owner of the folder may
# whoever owns the files. The notes are a convenience: an install that is
# complete does not fail on them.
#   cmake -DORV_BUILD_DIR=... -DCMAKE_INSTALL_PREFIX=... -P OrvBuildTreeNotes.cmake
# (EXISTS is false for a file the user may not read.)
set(orv_manifest "${ORV_BUILD_DIR}/install_manifest.txt")
execute_process(COMMAND test -w "${orv_manifest}" RESULT_VARIABLE orv_rc)
if(NOT orv_rc EQUAL 0)
  file(REMOVE "${orv_manifest}")
endif()

set(orv_note "${ORV_BUILD_DIR}/install_prefix.txt")
if(EXISTS "${orv_note}")
  file(READ "${orv_note}" orv_old LIMIT 4096)
  if(orv_old STREQUAL "${CMAKE_INSTALL_PREFIX}\n")
    return()
  endif()
endif()
string(RANDOM LENGTH 8 orv_tag)
set(orv_new "${orv_note}.${orv_tag}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${CMAKE_INSTALL_PREFIX}"
                OUTPUT_FILE "${orv_new}" RESULT_VARIABLE orv_rc ERROR_QUIET)
if(orv_rc EQUAL 0)
  file(RENAME "${orv_new}" "${orv_note}" RESULT orv_rc)
endif()
if(NOT orv_rc EQUAL 0)
  file(REMOVE "${orv_new}")
  message(WARNING "Cannot note the prefix in ${orv_note} (${orv_rc}): its uninstall "
                  "target needs -DPREFIX=${CMAKE_INSTALL_PREFIX}")
endif()
