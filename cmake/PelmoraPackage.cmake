# What `cpack` makes of the install rules: a .deb on Linux, a zip on Windows.

set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VENDOR "Pelmora")
set(CPACK_PACKAGE_CONTACT "${PELMORA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PELMORA_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Without it CPack fills the long description with its generic template text.
set(CPACK_PACKAGE_DESCRIPTION
    "Shows, live, how well the machine keeps eleven raised-priority worker threads
on a 5 ms beat: per worker its cycle count, its latest cycle time and the
longest one seen.")

# What a user downloads carries no debugging symbols.
set(CPACK_STRIP_FILES ON)

# What cpack's own environment must hold: the packages' time stamps (PelmoraRelease.cmake),
# which the archives and the strip of the Windows DLLs take from it, unless the caller sets it;
# and the zone they are written in, as a ZIP's DOS times are local ones.
set(cpack_environment "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
    "    set(ENV{SOURCE_DATE_EPOCH} ${PELMORA_SOURCE_DATE_EPOCH})\nendif()\n"
    "set(ENV{TZ} UTC)\n")

set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PelmoraStagingModes.cmake)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "pelmora-${PELMORA_PACKAGE_VERSION}-win64")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    # cpack's ZIP lists the files in the order the folder gives them, which is the
    # filesystem's; the ZIP is made again from what cpack staged, in an order of its own.
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PelmoraZipArchive.cmake)
else()
    set(CPACK_GENERATOR DEB)
    # cpack asks file(1) which of the package's files are binaries, and without it makes no .deb;
    # the build does not need it.
    find_program(PELMORA_FILE file)
    if(NOT PELMORA_FILE)
        message(WARNING "cpack needs the file utility to make the .deb: apt install file")
    endif()
    # Where the package test leaves it too, and where README.md says to install it from; -B
    # chooses another folder.
    set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PELMORA_HOMEPAGE}")
    # dpkg-shlibdeps (package dpkg-dev) names the packages of the libraries the binary links.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The installed size first: it makes the archive again, whose modes the second then sets.
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PelmoraDebInstalledSize.cmake
        ${PROJECT_SOURCE_DIR}/cmake/PelmoraDebianArchive.cmake)
    if(CMAKE_CROSSCOMPILING)
        # CPack labels a package with the building machine's architecture, and dpkg-shlibdeps
        # looks up the libraries of that architecture, unless both are told the target's.
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PELMORA_DEB_ARCH})
        string(APPEND cpack_environment "set(ENV{DEB_HOST_ARCH} ${PELMORA_DEB_ARCH})\n")
    endif()
    # The pane's "Courier New" is Liberation Mono on Linux; without Qt's Wayland plugin Qt
    # aborts in a Wayland-only session; without RealtimeKit a user's launch from the desktop's
    # menu measures ordinary threads (docs/packaging.md).
    if(PELMORA_QT_MAJOR STREQUAL "6")
        set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation, qt6-wayland, rtkit")
    else()
        set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation, qtwayland5, rtkit")
    endif()

    # Debian's documents of the package: the licence in Debian's machine-readable form, made
    # from LICENSE, and the changelog in Debian's form, made from CHANGELOG.md.
    set(doc ${CMAKE_INSTALL_DATADIR}/doc/pelmora)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
    file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE notice REGEX "^Copyright ")
    string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" notice "${notice}")
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE text)
    # The terms are what follows the copyright line; a blank line is " ." in that format.
    string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" text "${text}")
    string(REGEX REPLACE "\n+$" "" text "${text}")
    string(REPLACE "\n\n" "\n.\n" text "${text}")
    string(REPLACE "\n" "\n " text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/copyright
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: Pelmora\n"
        "Upstream-Contact: ${PELMORA_PACKAGE_CONTACT}\n"
        "Source: ${PELMORA_HOMEPAGE}\n\n"
        "Files: *\n"
        "Copyright: ${notice}\n"
        "License: Expat\n ${text}\n")
    install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${doc})

    include(PelmoraDebianChangelog)
    pelmora_debian_changelog(${PELMORA_CHANGELOG} ${PROJECT_BINARY_DIR}/changelog)
    add_custom_command(OUTPUT changelog.gz
        COMMAND gzip -9n -c changelog > changelog.gz
        DEPENDS ${PROJECT_BINARY_DIR}/changelog
        COMMENT "Compressing the package's changelog")
    add_custom_target(debian-changelog ALL DEPENDS changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${doc})
endif()

file(WRITE ${PROJECT_BINARY_DIR}/CPackEnvironment.cmake ${cpack_environment})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackEnvironment.cmake)
include(CPack)
