# What `cmake --install` lays out, under the GNU install folders of the prefix (DESTDIR honoured):
# the program, its manual page, its desktop entry (in the applications menu, and the handler of
# mivo: links), its icon in the hicolor theme and its AppStream file. scripts/check-packaging.sh validates the tree.
set(MIVO_SUMMARY "Meeting notes on a laptop: records meetings and types what you dictate")
# The AppStream file's release date is MIVO_RELEASE_DATE (cmake/release_date.cmake).
set(MIVO_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(MIVO_DATA_OUT ${PROJECT_BINARY_DIR}/data)
configure_file(${MIVO_DATA_DIR}/app.mivo.desktop.desktop.in ${MIVO_DATA_OUT}/app.mivo.desktop.desktop @ONLY)
configure_file(${MIVO_DATA_DIR}/app.mivo.desktop.metainfo.xml.in ${MIVO_DATA_OUT}/app.mivo.desktop.metainfo.xml @ONLY)

install(TARGETS mivo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual page the build made from `mivo --help` (app/CMakeLists.txt).
if(MIVO_MAN_PAGE)
  install(FILES ${MIVO_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${MIVO_DATA_OUT}/app.mivo.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${MIVO_DATA_OUT}/app.mivo.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${MIVO_DATA_DIR}/icons/app.mivo.desktop.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The icon drawn at the theme's usual fixed sizes too, for the menus and docks that look for one,
# with librsvg's rsvg-convert (MIVO_INSTALL_ICON_SIZES=OFF: the scalable picture alone).
mivo_install_tool(MIVO_RSVG_CONVERT rsvg-convert SWITCH MIVO_INSTALL_ICON_SIZES PACKAGE librsvg2-bin
                  MAKES "icon at fixed sizes (PNG)")
if(MIVO_INSTALL_ICON_SIZES)
  set(pictures)
  foreach(side 16 32 48 64 128 256)
    set(png ${MIVO_DATA_OUT}/icons/${side}x${side}/app.mivo.desktop.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${MIVO_DATA_OUT}/icons/${side}x${side}
      COMMAND ${MIVO_RSVG_CONVERT} -w ${side} -h ${side} -o ${png} ${MIVO_DATA_DIR}/icons/app.mivo.desktop.svg
      DEPENDS ${MIVO_DATA_DIR}/icons/app.mivo.desktop.svg
      VERBATIM)
    list(APPEND pictures ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${side}x${side}/apps)
  endforeach()
  add_custom_target(mivo_icons ALL DEPENDS ${pictures})
  # Whatever builds the program (scripts/run.sh, CI's build of a few targets) has what the install
  # lays out beside it.
  add_dependencies(mivo mivo_icons)
endif()
