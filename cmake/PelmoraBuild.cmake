# Settings shared by every target of ours.

if(PELMORA_SANITIZE)
    list(JOIN PELMORA_SANITIZE "," _pelmora_sanitizers)
    add_compile_options(-fsanitize=${_pelmora_sanitizers} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${_pelmora_sanitizers})
    if("undefined" IN_LIST PELMORA_SANITIZE)
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
endif()

# Our own code is held to a warning-free standard; third-party code built alongside is not.
# A warning fails the build. While trying something out, `cmake --compile-no-warning-as-error`
# lifts that until the folder is configured again (CMake does not keep it in the cache).
function(pelmora_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR ON)
endfunction()

# How a widget test runs without a display; the Windows build under wine sets its own.
set(PELMORA_HEADLESS_ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# A cross build's Debian architecture, from its compiler's multiarch triplet (arm64 for
# aarch64-linux-gnu): what its flags and its package are for.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
        OUTPUT_VARIABLE PELMORA_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
        COMMAND_ERROR_IS_FATAL ANY)
    set(_pelmora_deb_host DEB_HOST_ARCH=${PELMORA_DEB_ARCH})
endif()

# The package build compiles and links with the flags Debian builds its own packages with
# (stack protector, fortify, full RELRO with BIND_NOW, PIE), as dpkg-buildflags gives them on
# the building system. Not with the sanitizers, whose interceptors fortify's checks bypass.
option(PELMORA_DEB_BUILDFLAGS "Build with dpkg-buildflags' flags, every hardening feature on" OFF)
if(PELMORA_DEB_BUILDFLAGS)
    if(PELMORA_SANITIZE)
        message(FATAL_ERROR "PELMORA_DEB_BUILDFLAGS and PELMORA_SANITIZE do not go together")
    endif()
    find_program(PELMORA_DPKG_BUILDFLAGS dpkg-buildflags)
    if(NOT PELMORA_DPKG_BUILDFLAGS)
        message(FATAL_ERROR "PELMORA_DEB_BUILDFLAGS (on in the release and arm64 presets) needs "
            "dpkg-buildflags: on Debian or Ubuntu, apt install dpkg-dev; or configure with "
            "-DPELMORA_DEB_BUILDFLAGS=OFF for a build without Debian's hardening flags")
    endif()
    foreach(kind IN ITEMS CXXFLAGS CPPFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${_pelmora_deb_host} ${PELMORA_DPKG_BUILDFLAGS} --get ${kind}
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    # CMake reads no CPPFLAGS: the preprocessor's flags go with the compiler's.
    string(APPEND CMAKE_CXX_FLAGS " ${deb_CXXFLAGS} ${deb_CPPFLAGS}")
    # The folders' names stay out of the binary (its debugging data, __FILE__, and so its build
    # ID), as two builds of one tree in two folders make one package: dpkg-buildflags maps the
    # source folder only where its name has none of a space, a quote or other such characters,
    # and never the build folder. The last match wins, so the build folder comes second.
    foreach(map IN ITEMS "${PROJECT_SOURCE_DIR}=." "${PROJECT_BINARY_DIR}=./build")
        string(APPEND CMAKE_CXX_FLAGS " \"-ffile-prefix-map=${map}\"")
    endforeach()
    foreach(kind IN ITEMS EXE SHARED MODULE)
        string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${deb_LDFLAGS}")
    endforeach()
endif()
