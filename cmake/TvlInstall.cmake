# The packaged run's layout (an AppDir): `cmake --install build --prefix DIR` lays out
#   DIR/AppRun                       sets APPDIR and starts the program
#   DIR/usr/bin/tvl                  the program
#   DIR/usr/share/varnelt/assets/rml the overlay's menu, style sheet and fonts
#   DIR/usr/share/varnelt/demo       the demo disc (AppRun --demo)
#   DIR/usr/share/doc/tvl/README.md  the player's guide
# With APPDIR set the program takes its data from DIR/usr/share/varnelt and keeps the
# player's files in its user-data directory. Libraries come from the system.
install(TARGETS tvl RUNTIME DESTINATION usr/bin)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/package/AppRun DESTINATION .)
install(DIRECTORY ${TVL_MENU_ASSETS}/ DESTINATION usr/share/varnelt/assets/rml)
install(FILES ${TVL_DEMO_DISC} DESTINATION usr/share/varnelt/demo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/tvl)
install(FILES ${PROJECT_SOURCE_DIR}/package/tvl.desktop DESTINATION .)
