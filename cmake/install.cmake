# What `cmake --install` puts where, and the Debian package built from it.
# The package's prefix, also the one the man page's FILES names.
set(SPECKWELL_PACKAGE_PREFIX /usr)
set(SPECKWELL_DOC_DIR share/doc/speckwell)
install(TARGETS speckwell LIBRARY DESTINATION ${SPECKWELL_PLUGIN_INSTALL_DIR})
# The README with the images it shows, at the paths its links name.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${SPECKWELL_DOC_DIR})
file(STRINGS ${CMAKE_SOURCE_DIR}/README.md readme_images REGEX "!\\[[^]]*\\]\\([^)]+\\)")
foreach(line IN LISTS readme_images)
  string(REGEX REPLACE ".*!\\[[^]]*\\]\\(([^)]+)\\).*" "\\1" image "${line}")
  get_filename_component(image_dir ${image} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${image} DESTINATION ${SPECKWELL_DOC_DIR}/${image_dir})
endforeach()

# Debian's copyright file: ours, then the header-only libraries' compiled in.
file(READ ${CMAKE_SOURCE_DIR}/cmake/copyright.in copyright_text)
string(REPLACE "@VERSION@" "${PROJECT_VERSION}" copyright_text "${copyright_text}")
foreach(library IN ITEMS libcli11-dev nlohmann-json3-dev pybind11-dev)
  set(library_copyright /usr/share/doc/${library}/copyright)
  if(EXISTS ${library_copyright})
    file(READ ${library_copyright} text)
    string(APPEND copyright_text "\n${library}:\n\n${text}")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/copyright "${copyright_text}")
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${SPECKWELL_DOC_DIR})

# A native package's changelog, one entry per version, dated by
# SOURCE_DATE_EPOCH when that is set (string(TIMESTAMP) reads it).
set(SPECKWELL_MAINTAINER "Speckwell developers <speckwell@lists.invalid>")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/changelog
     "speckwell (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n -- ${SPECKWELL_MAINTAINER}  ${changelog_date}\n")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/changelog)
add_custom_target(speckwell_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${SPECKWELL_DOC_DIR})

# GEGL reads operations from its own folder (and $GEGL_PATH instead, when
# set): one installed under another prefix is found only through GEGL_PATH.
if(TARGET speckwell_gegl)
  install(CODE "
    if(NOT \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${GEGL_PREFIX}\")
      message(STATUS \"GEGL finds the operation only through GEGL_PATH, which replaces its own \"
                     \"folder: export GEGL_PATH=\${CMAKE_INSTALL_PREFIX}/${GEGL_MODULE_DIR}:${GEGL_PLUGINS_DIR}\")
    endif()")
endif()

if(SPECKWELL_BUILD_TOOL)
  install(TARGETS speckwell_cli RUNTIME DESTINATION bin)

  # The man page, made from the tool's own --help so that it cannot drift;
  # its FILES are the files this build installs, at the package's paths.
  string(CONCAT man_files "[FILES]\nThe paths of the Debian package; a build installed with\n.B cmake \\-\\-install\n"
                "has the same files under its prefix (by default /usr/local).\n"
                ".TP\n.I ${SPECKWELL_PACKAGE_PREFIX}/bin/speckwell\nThe tool.\n"
                ".TP\n.I ${SPECKWELL_PACKAGE_PREFIX}/${SPECKWELL_PLUGIN_INSTALL_DIR}/libspeckwell.so\n"
                "The plug-in: looked for after \\fB\\-\\-plugin\\fR, $SPECKWELL_PLUGIN and the\n"
                "tool's own folder, as ../${SPECKWELL_PLUGIN_INSTALL_DIR}/ from that folder.\n")
  if(TARGET speckwell_frei0r)
    string(APPEND man_files ".TP\n.I ${SPECKWELL_PACKAGE_PREFIX}/lib/frei0r-1/speckwell.so\n"
                            "The frei0r filter, for ffmpeg, GStreamer and MLT.\n")
  endif()
  if(TARGET speckwell_gegl)
    string(APPEND man_files ".TP\n.I ${SPECKWELL_PACKAGE_PREFIX}/${GEGL_MODULE_DIR}/speckwell.so\n"
                            "The GEGL operation speckwell:noise, for GIMP and gegl. Under another\n"
                            "prefix GEGL finds it only when \\fBGEGL_PATH\\fR names that prefix's\n"
                            "folder and GEGL's own.\n")
  endif()
  if(TARGET speckwell_python)
    string(APPEND man_files ".TP\n.I ${SPECKWELL_PACKAGE_PREFIX}/${SPECKWELL_PYTHON_DIR}/\n"
                            "The Python module speckwell, for numpy arrays.\n")
  endif()
  string(APPEND man_files ".TP\n.I ${SPECKWELL_PACKAGE_PREFIX}/${SPECKWELL_DOC_DIR}/README.md\nThe full guide.\n")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/speckwell.1.files CONTENT "${man_files}")
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(man_page ${CMAKE_BINARY_DIR}/speckwell.1.gz)
    add_custom_command(OUTPUT ${man_page}
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:speckwell_cli> -DHELP2MAN=${HELP2MAN}
              -DOUT=${man_page} -DSECTIONS=${CMAKE_SOURCE_DIR}/cmake/man_sections.h2m
              -DFILES=${CMAKE_BINARY_DIR}/speckwell.1.files -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS speckwell_cli ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
              ${CMAKE_SOURCE_DIR}/cmake/man_sections.h2m ${CMAKE_BINARY_DIR}/speckwell.1.files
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
set(CPACK_PACKAGE_CONTACT "${SPECKWELL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "deterministic hue, lightness and saturation noise for 8-bit images")
# Debian's control lines hold at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Speckwell is an image-effect plug-in that adds animated, bit-exact noise to\n\
the hue, the lightness and the saturation of 8-bit frames. This package holds\n\
the plug-in, the speckwell tool, which renders image files and frame sequences\n\
with it, the effect as a frei0r filter and a GEGL operation, and the Python\n\
module speckwell for numpy arrays.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${SPECKWELL_PACKAGE_PREFIX})
# Debian's packages ship stripped binaries; the symbols a host loads stay.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Library dependencies are read off the installed binaries, not listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The demo's labels (without the font it draws the contact sheet unlabelled),
# and numpy, whose arrays the Python module takes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, python3-numpy")
# The Python module is built for one interpreter's version.
if(TARGET speckwell_python)
  string(REGEX MATCH "python([0-9]+)\\.([0-9]+)" python_version "${SPECKWELL_PYTHON_DIR}")
  math(EXPR next_minor "${CMAKE_MATCH_2} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3 (>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}~), python3 (<< ${CMAKE_MATCH_1}.${next_minor})")
endif()
include(CPack)
