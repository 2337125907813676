# The installed layout: the host, its two companion tools, the schema folder
# and the two native-messaging manifests in one folder under the prefix, then
# a post-install step that points the manifests at that host and makes the
# browsers and the browser control find them. Everything the step writes goes
# under $DESTDIR when it is set.

set(ORV_CHROME_EXTENSION_IDS "" CACHE STRING
    "Chrome extension ids (a ;-list) that the installed manifest lets start the host")
set(ORV_FIREFOX_EXTENSION_IDS "" CACHE STRING
    "Firefox extension ids (a ;-list) that the installed manifest lets start the host")
set(ORV_INSTALL_FOLDER "lib/orv-brenmar-host")

# Ids go into JSON text as they are, so only plain ones are taken.
set(ORV_CHROME_ORIGINS_JSON "")
foreach(id IN LISTS ORV_CHROME_EXTENSION_IDS)
  if(NOT id MATCHES "^[a-p]+$")
    message(FATAL_ERROR "ORV_CHROME_EXTENSION_IDS: '${id}' is not a Chrome extension id")
  endif()
  list(APPEND ORV_CHROME_ORIGINS_JSON "\"chrome-extension://${id}/\"")
endforeach()
list(JOIN ORV_CHROME_ORIGINS_JSON ", " ORV_CHROME_ORIGINS_JSON)
set(ORV_FIREFOX_EXTENSIONS_JSON "")
foreach(id IN LISTS ORV_FIREFOX_EXTENSION_IDS)
  if(NOT id MATCHES "^[A-Za-z0-9@._{}-]+$")
    message(FATAL_ERROR "ORV_FIREFOX_EXTENSION_IDS: '${id}' is not a Firefox extension id")
  endif()
  list(APPEND ORV_FIREFOX_EXTENSIONS_JSON "\"${id}\"")
endforeach()
list(JOIN ORV_FIREFOX_EXTENSIONS_JSON ", " ORV_FIREFOX_EXTENSIONS_JSON)
if(NOT ORV_CHROME_EXTENSION_IDS AND NOT ORV_FIREFOX_EXTENSION_IDS)
  message(STATUS "No extension ids set: the installed manifests let no extension start the host")
endif()

# Tamsel writes the real path after installing; this one is for reading.
set(ORV_INSTALLED_HOST "${CMAKE_INSTALL_PREFIX}/${ORV_INSTALL_FOLDER}/ORVBrenmarHost")
foreach(manifest orv.orvbrenmar.host.json orv.orvbrenmar.host.firefox.json)
  configure_file(${CMAKE_SOURCE_DIR}/tools/manifest/${manifest}.in
                 ${CMAKE_BINARY_DIR}/manifests/${manifest} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/manifests/${manifest} DESTINATION ${ORV_INSTALL_FOLDER})
endforeach()

install(TARGETS ORVBrenmarHost Tamsel Pellick RUNTIME DESTINATION ${ORV_INSTALL_FOLDER})
if(EXISTS ${CMAKE_SOURCE_DIR}/upgrade/RelaxNG)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/upgrade/RelaxNG DESTINATION ${ORV_INSTALL_FOLDER})
endif()
set(ORV_CONTROL_FILE_NAME "")
if(TARGET ORVBrenmarActiveX)
  # The COM-like layer beside it: the control finds it through $ORIGIN.
  install(TARGETS ORVBrenmarActiveX orv_com LIBRARY DESTINATION ${ORV_INSTALL_FOLDER})
  set(ORV_CONTROL_FILE_NAME "$<TARGET_FILE_NAME:ORVBrenmarActiveX>")
endif()

# Writes the machine registry and registers the control; run from the build
# tree while installing, never installed itself.
add_executable(orv_install_step ${CMAKE_SOURCE_DIR}/tools/install/InstallStep.cpp)
target_link_libraries(orv_install_step PRIVATE orv_platform orv_warnings)

configure_file(${CMAKE_SOURCE_DIR}/cmake/OrvPostInstall.cmake.in
               ${CMAKE_BINARY_DIR}/OrvPostInstall.cmake @ONLY)
install(CODE "set(ORV_INSTALL_STEP \"$<TARGET_FILE:orv_install_step>\")
set(ORV_CONTROL_FILE_NAME \"${ORV_CONTROL_FILE_NAME}\")")
install(SCRIPT ${CMAKE_BINARY_DIR}/OrvPostInstall.cmake)
