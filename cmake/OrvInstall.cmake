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
# The install record and what the install replaced: outside the program
# folder, whose files the self-upgrade adds and deletes.
set(ORV_RECORD_FOLDER "share/orv-brenmar-host")

include(OrvExtensionIds)
if(NOT ORV_CHROME_EXTENSION_IDS AND NOT ORV_FIREFOX_EXTENSION_IDS)
  message(STATUS "No extension ids set: the installed manifests let no extension start the host")
endif()

# Folders the install makes are readable by every user whatever the
# installing user's umask: users' browsers read the manifests.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Before any file: which of the install's folders do not exist yet, so that
# the record names only what this install made.
configure_file(${PROJECT_SOURCE_DIR}/cmake/OrvPreInstall.cmake.in
               ${PROJECT_BINARY_DIR}/OrvPreInstall.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/OrvPreInstall.cmake)

# Tamsel writes the real path after installing; this one is for reading.
set(ORV_INSTALLED_HOST "${CMAKE_INSTALL_PREFIX}/${ORV_INSTALL_FOLDER}/ORVBrenmarHost")
foreach(manifest orv.orvbrenmar.host.json orv.orvbrenmar.host.firefox.json)
  configure_file(${PROJECT_SOURCE_DIR}/tools/manifest/${manifest}.in
                 ${PROJECT_BINARY_DIR}/manifests/${manifest} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/manifests/${manifest} DESTINATION ${ORV_INSTALL_FOLDER})
endforeach()

install(TARGETS ORVBrenmarHost Tamsel Pellick RUNTIME DESTINATION ${ORV_INSTALL_FOLDER})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/upgrade/RelaxNG DESTINATION ${ORV_INSTALL_FOLDER})
# The COM-like layer beside the control: the control finds it through $ORIGIN.
install(TARGETS ORVBrenmarActiveX orv_com LIBRARY DESTINATION ${ORV_INSTALL_FOLDER})
set(ORV_CONTROL_FILE_NAME "$<TARGET_FILE_NAME:ORVBrenmarActiveX>")
# The control's web-process extension, in a folder of its own: WebKit loads
# every module of the folder an embedding browser names.
if(ORV_BUILD_WEBKIT)
  install(TARGETS orv_webkit_extension LIBRARY DESTINATION ${ORV_INSTALL_FOLDER}/webkit-extensions)
endif()

# The step that writes the machine registry and registers the control
# (tools/install/, orv_install_step).
add_subdirectory(${PROJECT_SOURCE_DIR}/tools/install ${PROJECT_BINARY_DIR}/tools/install)
configure_file(${PROJECT_SOURCE_DIR}/cmake/OrvPostInstall.cmake.in
               ${PROJECT_BINARY_DIR}/OrvPostInstall.cmake @ONLY)
install(CODE "set(ORV_INSTALL_STEP \"$<TARGET_FILE:orv_install_step>\")
set(ORV_CONTROL_FILE_NAME \"${ORV_CONTROL_FILE_NAME}\")")
install(SCRIPT ${PROJECT_BINARY_DIR}/OrvPostInstall.cmake)

# The reverse: `cmake --build BUILD --target uninstall`, with the same DESTDIR,
# takes away the last install made from this build tree; an install under
# another prefix goes with `cmake -DPREFIX=... -P BUILD/OrvUninstall.cmake`.
configure_file(${PROJECT_SOURCE_DIR}/cmake/OrvUninstall.cmake.in
               ${PROJECT_BINARY_DIR}/OrvUninstall.cmake.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/OrvUninstall.cmake
     INPUT ${PROJECT_BINARY_DIR}/OrvUninstall.cmake.in)
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -P ${PROJECT_BINARY_DIR}/OrvUninstall.cmake
  VERBATIM)
add_dependencies(uninstall orv_install_step)
