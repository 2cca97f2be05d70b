# What `cmake --install` puts where, and the Debian package built from it.
install(TARGETS speckwell LIBRARY DESTINATION ${SPECKWELL_PLUGIN_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/speckwell)

if(SPECKWELL_BUILD_TOOL)
  install(TARGETS speckwell_cli RUNTIME DESTINATION bin)

  # The man page, made from the tool's own --help so that it cannot drift.
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(man_page ${CMAKE_BINARY_DIR}/speckwell.1.gz)
    add_custom_command(OUTPUT ${man_page}
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:speckwell_cli> -DHELP2MAN=${HELP2MAN}
              -DOUT=${man_page} -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS speckwell_cli ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      COMMENT "Writing the man page speckwell.1")
    add_custom_target(speckwell_man ALL DEPENDS ${man_page})
    install(FILES ${man_page} DESTINATION share/man/man1)
  else()
    message(WARNING "help2man not found: no man page (scripts/install-deps.sh installs it)")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME speckwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Speckwell developers")
set(CPACK_PACKAGE_CONTACT "Speckwell developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "deterministic hue, lightness and saturation noise for 8-bit images")
set(CPACK_PACKAGE_DESCRIPTION
    "Speckwell is an image-effect plug-in that adds animated, bit-exact noise to the hue, the\n\
lightness and the saturation of 8-bit frames. This package holds the plug-in, the\n\
speckwell tool, which renders image files and frame sequences with it, the effect as a\n\
frei0r filter and a GEGL operation, and the Python module speckwell for numpy arrays.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Library dependencies are read off the installed binaries, not listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The demo's labels (without the font it draws the contact sheet unlabelled),
# and numpy, whose arrays the Python module takes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, python3-numpy")
include(CPack)
