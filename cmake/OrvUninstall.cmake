# Uninstall: removes what the install recorded (files, links, the folders it
# made, the control's registration and the registry value it wrote), below
# $DESTDIR when it is set, as the install put it there.
#   cmake -DORV_INSTALL_STEP=... -DORV_RECORD=... -P OrvUninstall.cmake
execute_process(COMMAND "${ORV_INSTALL_STEP}" uninstall "${ORV_RECORD}"
                RESULT_VARIABLE orv_rc OUTPUT_VARIABLE orv_out ERROR_VARIABLE orv_out)
message("${orv_out}")
if(NOT orv_rc EQUAL 0)
  message(FATAL_ERROR "Uninstalling failed (${orv_rc})")
endif()
