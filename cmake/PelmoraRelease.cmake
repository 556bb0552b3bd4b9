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

# Two builds of one tree make the same packages: every time stamp in them is the release's
# date, midnight UTC as its Debian changelog entry is signed (a snapshot's: below), unless the
# caller sets SOURCE_DATE_EPOCH (at configure or at cpack). The date comes from the tree
# itself, as dpkg-buildpackage takes it from debian/changelog. Folders are 0755 whatever the
# umask.
string(REGEX MATCH "^([0-9]+)-0*([0-9]+)-0*([0-9]+)$" _ "${PELMORA_RELEASE_DATE}")
# Days since 1970-01-01 of a proleptic Gregorian date, counted from 1 March of year 0.
set(_year ${CMAKE_MATCH_1})
set(_month ${CMAKE_MATCH_2})
if(_month LESS_EQUAL 2)
    math(EXPR _year "${_year} - 1")
endif()
math(EXPR _era "${_year} / 400")
math(EXPR _year_of_era "${_year} - ${_era} * 400")
math(EXPR _day_of_year "(153 * ((${_month} + 9) % 12) + 2) / 5 + ${CMAKE_MATCH_3} - 1")
math(EXPR _day_of_era
    "${_year_of_era} * 365 + ${_year_of_era} / 4 - ${_year_of_era} / 100 + ${_day_of_year}")
math(EXPR PELMORA_RELEASE_EPOCH "(${_era} * 146097 + ${_day_of_era} - 719468) * 86400")

# A tree with changes that the changelog lists as unreleased is no release, and its packages
# say so in their version, so that one never passes for the release:
# 1.0.0+git20261226.9c8e825 (the last commit's date, UTC, and its hash; a later commit sorts
# later, and any of them before 1.0.1), or 1.0.0+unreleased where there is no history to name.
# Their time stamps are then that commit's. The manual page, the AppStream release and the
# Debian changelog keep naming the release they build on.
set(PELMORA_PACKAGE_VERSION ${PROJECT_VERSION})
set(_pelmora_snapshot_epoch ${PELMORA_RELEASE_EPOCH})
file(READ "${PELMORA_CHANGELOG}" _changelog)
string(FIND "${_changelog}" "\n## [Unreleased]" _unreleased)
if(_unreleased GREATER_EQUAL 0)
    math(EXPR _unreleased "${_unreleased} + 1")
    string(SUBSTRING "${_changelog}" ${_unreleased} -1 _changelog)
    string(FIND "${_changelog}" "\n## [" _next)
    string(SUBSTRING "${_changelog}" 0 ${_next} _changelog)
endif()
if(_unreleased GREATER_EQUAL 0 AND _changelog MATCHES "\n- ")
    set(PELMORA_PACKAGE_VERSION ${PROJECT_VERSION}+unreleased)
    find_package(Git QUIET)
    if(GIT_FOUND)
        # Only reading, so a clone that another user owns (one bound into a build root) is named
        # too; git would otherwise refuse it.
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR}
                -c safe.directory=${PROJECT_SOURCE_DIR}
                log -1 --abbrev=7 --date=format-local:%Y%m%d --format=%cd.%h.%ct
            OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _git_failed
            ERROR_QUIET)
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR}
                -c safe.directory=${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
            OUTPUT_VARIABLE _git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(NOT _git_failed AND _commit MATCHES "^([0-9]+\\.[0-9a-f]+)\\.([0-9]+)$")
            set(PELMORA_PACKAGE_VERSION ${PROJECT_VERSION}+git${CMAKE_MATCH_1})
            set(_pelmora_snapshot_epoch ${CMAKE_MATCH_2})
            # A new commit or checkout names another snapshot: configure again then.
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_git_dir}/HEAD")
            if(EXISTS "${_git_dir}/logs/HEAD")
                set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                    "${_git_dir}/logs/HEAD")
            endif()
        endif()
    endif()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(PELMORA_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
    set(PELMORA_SOURCE_DATE_EPOCH ${_pelmora_snapshot_epoch})
endif()
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
