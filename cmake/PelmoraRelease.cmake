# What a release is named by, besides project(VERSION): its date, which is the changelog's, and
# the publisher's domain, from which the contact, the homepage and the AppStream ID follow.

set(PELMORA_DOMAIN "pelmora.invalid" CACHE STRING
    "Domain of whoever publishes the packages: the contact, homepage and AppStream ID follow it")
set(PELMORA_PACKAGE_CONTACT "Pelmora maintainers <maintainers@${PELMORA_DOMAIN}>"
    CACHE STRING "Maintainer named in the packages, as Name <address>")
set(PELMORA_HOMEPAGE "https://${PELMORA_DOMAIN}/")
string(REPLACE "." ";" _pelmora_labels "${PELMORA_DOMAIN}")
list(REVERSE _pelmora_labels)
list(JOIN _pelmora_labels "." PELMORA_APPSTREAM_ID)
string(APPEND PELMORA_APPSTREAM_ID ".pelmora")

# The changelog must have an entry for this version; its date is the release's everywhere.
set(PELMORA_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PELMORA_CHANGELOG}")
file(STRINGS "${PELMORA_CHANGELOG}" _pelmora_heading
    REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
if(NOT _pelmora_heading)
    message(FATAL_ERROR "CHANGELOG.md has no entry '## [${PROJECT_VERSION}] - YYYY-MM-DD'")
endif()
string(REGEX REPLACE ".* - " "" PELMORA_RELEASE_DATE "${_pelmora_heading}")
