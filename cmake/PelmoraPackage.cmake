# What `cpack` makes of the install rules: a .deb on Linux, a zip on Windows.

set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VENDOR "Pelmora")
set(PELMORA_PACKAGE_CONTACT "Pelmora maintainers <maintainers@pelmora.invalid>"
    CACHE STRING "Maintainer named in the packages, as Name <address>")
set(CPACK_PACKAGE_CONTACT "${PELMORA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Without it CPack fills the long description with its generic template text.
set(CPACK_PACKAGE_DESCRIPTION
    "Shows, live, how well the machine keeps eleven raised-priority worker threads
on a 5 ms beat: per worker its cycle count, its latest cycle time and the
longest one seen.")

# What a user downloads carries no debugging symbols.
set(CPACK_STRIP_FILES ON)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "pelmora-${PROJECT_VERSION}-win64")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
    # dpkg-shlibdeps (package dpkg-dev) names the packages of the libraries the binary links.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
