# The extension ids the installed manifests allow, checked and turned into
# the manifests' JSON lists (ORV_CHROME_ORIGINS_JSON, ORV_FIREFOX_EXTENSIONS_JSON).
# Also runs on its own: cmake -DORV_CHROME_EXTENSION_IDS=... -P OrvExtensionIds.cmake

# Ids go into JSON text as they are, so only plain ones are taken.
set(ORV_CHROME_ORIGINS_JSON "")
foreach(id IN LISTS ORV_CHROME_EXTENSION_IDS)
  # CMake's expressions have no counts: the length is checked on its own.
  string(LENGTH "${id}" length)
  if(NOT id MATCHES "^[a-p]+$" OR NOT length EQUAL 32)
    message(FATAL_ERROR "ORV_CHROME_EXTENSION_IDS: '${id}' is not a Chrome extension id "
                        "(exactly 32 letters a-p)")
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
