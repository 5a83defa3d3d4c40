# `cmake --install`: the installed desktop. The four programs lie together in
# bin, as in the build folder, with what they read beside themselves (the
# desktop's app.json, the server's simulator helper); the launcher entry
# share/applications/<identifier>.desktop starts the installed desktop; the
# application icon goes into the hicolor theme under the identifier.
include(GNUInstallDirs)
set(installed_programs)
foreach(program morvalix-server morvalix-runner morvalix-desktop morvalix-hook tessdrive)
  if(TARGET ${program})
    list(APPEND installed_programs ${program})
  endif()
endforeach()
install(TARGETS ${installed_programs} RUNTIME DESTINATION bin)
if(TARGET morvalix-desktop)
  install(FILES ${CMAKE_BINARY_DIR}/bin/app.json DESTINATION bin)
  foreach(size 32 128 256)
    install(FILES ${MORVALIX_APP_ICON_DIR}/${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
            RENAME ${MORVALIX_BUNDLE_ID}.png)
  endforeach()
  set(launcher ${MORVALIX_BUNDLE_ID}.desktop)
  # The prefix is the one given to `cmake --install`, known only then.
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    execute_process(COMMAND \${CMAKE_COMMAND}
      -DTEMPLATE=${CMAKE_SOURCE_DIR}/apps/desktop/install/launcher.desktop.in
      -DOUTPUT=${CMAKE_BINARY_DIR}/install/${launcher}
      -DDESKTOP=\${prefix}/bin/morvalix-desktop
      -DMORVALIX_BUNDLE_ID=${MORVALIX_BUNDLE_ID}
      -P ${CMAKE_SOURCE_DIR}/cmake/install_launcher.cmake
      RESULT_VARIABLE written)
    if(NOT written EQUAL 0)
      message(FATAL_ERROR \"writing the launcher entry failed\")
    endif()")
  install(FILES ${CMAKE_BINARY_DIR}/install/${launcher} DESTINATION share/applications)
endif()
