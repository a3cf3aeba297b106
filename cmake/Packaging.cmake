# The Debian package: `cpack -G DEB` in the build folder (scripts/package does it) makes
# quaverly_<version>_<arch>.deb from what the install rules put in the component "quaverly": the two
# programs, the desktop entry, the icons, the AppStream metainfo, the man pages, the copyright file
# and the headless box's user unit. Nothing else a build makes (tests, benchmarks, static
# libraries) has an install rule in that component, so none of it can slip into the package.

set(QUAVERLY_METAINFO_ID "io.github.quaverly.Quaverly")

# The files that go with the programs. The man pages and the changelog are compressed with -n so
# that two builds of one version give the same bytes (no name or time stamp in the gzip header).
set(QUAVERLY_DOC_DIR share/doc/quaverly)
set(packaging ${PROJECT_BINARY_DIR}/packaging)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(compressed)
foreach(source IN ITEMS man/quaverly.1 man/quaverly-singer.1 changelog)
  get_filename_component(leaf ${source} NAME)
  add_custom_command(OUTPUT ${packaging}/${leaf}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging}
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${GZIP_PROGRAM} ${PROJECT_SOURCE_DIR}/data/${source}
            ${packaging}/${leaf}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/data/${source}
    VERBATIM)
  list(APPEND compressed ${packaging}/${leaf}.gz)
endforeach()
add_custom_target(quaverly-package-data ALL DEPENDS ${compressed})

install(FILES ${packaging}/quaverly.1.gz ${packaging}/quaverly-singer.1.gz DESTINATION share/man/man1
  COMPONENT quaverly)
install(FILES ${packaging}/changelog.gz ${PROJECT_SOURCE_DIR}/data/copyright DESTINATION ${QUAVERLY_DOC_DIR}
  COMPONENT quaverly)
install(FILES ${PROJECT_SOURCE_DIR}/data/${QUAVERLY_METAINFO_ID}.metainfo.xml DESTINATION share/metainfo
  COMPONENT quaverly)
# The user unit names the program where this install puts it: /usr/bin in the package (CPack
# installs with the prefix /usr), /usr/local/bin for a plain `cmake --install`. It is written at
# install time, in a folder of its own for each prefix, so that two installs never share a file.
install(CODE "set(quaverly_unit_source \"${PROJECT_SOURCE_DIR}/data/quaverly-headless.service.in\")
set(quaverly_unit_work \"${packaging}\")" COMPONENT quaverly)
install(CODE [[
  file(READ "${quaverly_unit_source}" unit)
  string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/bin" unit "${unit}")
  string(MD5 prefix_key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(WRITE "${quaverly_unit_work}/unit-${prefix_key}/quaverly-headless.service" "${unit}")
  file(INSTALL "${quaverly_unit_work}/unit-${prefix_key}/quaverly-headless.service"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
]] COMPONENT quaverly)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QUAVERLY_DEB_ARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QUAVERLY_DEB_ARCH)
  set(QUAVERLY_DEB_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
# Only the component "quaverly" of this build goes in.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};Quaverly;quaverly;/")
set(CPACK_PACKAGE_NAME quaverly)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quaverly developers")
set(CPACK_PACKAGE_CONTACT "The Quaverly developers <developers@quaverly.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME "quaverly_${PROJECT_VERSION}_${QUAVERLY_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUAVERLY_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quaverly.example/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The libraries the programs link come from dpkg-shlibdeps; what it cannot see is named here: the
# QML modules the window loads (QtQuick brings QtQml, whose own imports are Models and
# WorkerScript; the Basic controls stand on the templates), the icon font the window loads by its
# path, and a text font. (The X11 and offscreen platform plugins come with libqt6gui6 itself.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtquick, qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, \
qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, \
fonts-material-design-icons-iconfont, fonts-dejavu-core | fonts-noto-core")
# The room is advertised and the host's .local name published through the Avahi daemon; the voices
# play through a sound server; RealtimeKit grants the audio threads real-time priority where the
# user may not take it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, pipewire-pulse | pulseaudio, rtkit")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LAN karaoke host: singers join from their phones")
# CPack puts the summary first and indents the rest; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quaverly turns a Linux desktop into a karaoke host. It opens a room on the
local network and shows a QR code. Up to two singers join: from any phone's
browser (scan the code; nothing to install) or from a Linux machine with
quaverly-singer. Their voices play on the speaker you pick, each with a
jitter buffer, a boost and a limiter; from their phones the singers mute
themselves, set their boost and control the desktop's music player (MPRIS).

Without a display, quaverly --headless runs the room on the terminal, and
the user unit quaverly-headless.service runs it as a headless karaoke box.")

include(CPack)

# The package as it is made from this build, linted without root or network (a few seconds):
# files, relations, version, lintian, AppStream, desktop entry, man pages and user unit. The proof
# on a clean root is `scripts/package --check`, which needs both.
if(QUAVERLY_TESTS AND NOT QUAVERLY_FUZZ AND QUAVERLY_SANITIZE STREQUAL "none")
  add_test(NAME test_package_contents
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/package --lint-only --build-dir ${PROJECT_BINARY_DIR})
  set_tests_properties(test_package_contents PROPERTIES LABELS package TIMEOUT 180)
endif()
