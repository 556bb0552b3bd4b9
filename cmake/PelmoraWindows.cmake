# The Windows program: one folder that runs on a bare Windows (the executable, the Qt DLLs and
# plugins it loads, the compiler's runtime), and tests that run under wine when cross-built.

# The compiler's own runtime DLLs, which the Qt DLLs and the program share.
set(PELMORA_WINDOWS_RUNTIME_DLLS)
foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "the compiler's runtime ${dll} was not found")
    endif()
    get_filename_component(path "${path}" REALPATH)
    list(APPEND PELMORA_WINDOWS_RUNTIME_DLLS "${path}")
endforeach()

if(CMAKE_CROSSCOMPILING)
    # Tests run under wine, in a prefix of the build's own (the user's ~/.wine stays out of
    # it), finding the Qt and runtime DLLs through WINEPATH. Wine hands WINEQT_* variables to
    # the program as QT_*; stderr logging keeps QtTest's output out of the debugger channel.
    if(NOT PELMORA_WINEPREFIX)
        set(PELMORA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    endif()
    get_target_property(qt_core Qt${PELMORA_QT_MAJOR}::Core LOCATION)
    get_filename_component(wine_path "${qt_core}" DIRECTORY)
    foreach(dll IN LISTS PELMORA_WINDOWS_RUNTIME_DLLS)
        get_filename_component(dir "${dll}" DIRECTORY)
        list(APPEND wine_path "${dir}")
    endforeach()
    list(REMOVE_DUPLICATES wine_path)
    list(JOIN wine_path "\;" wine_path)
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${PELMORA_WINEPREFIX} WINEDEBUG=-all
        "WINEPATH=${wine_path}" WINEQT_FORCE_STDERR_LOGGING=1 ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
    set(PELMORA_HEADLESS_ENVIRONMENT "WINEQT_QPA_PLATFORM=minimal")
endif()

# The licences of all that the folder ships: Pelmora's own, Qt's (scripts/build-qt-windows
# records them, and how it built Qt, beside the DLLs it makes), and the compiler runtime's,
# from the Debian packages that hold it.
get_filename_component(qt_prefix "${Qt${PELMORA_QT_MAJOR}_DIR}/../../.." ABSOLUTE)
set(qt_notices "${qt_prefix}/share/pelmora-notices")
if(NOT EXISTS "${qt_notices}/build.txt")
    message(FATAL_ERROR "${qt_prefix} holds no record of how its Qt was built and under which "
        "licence it ships (share/pelmora-notices, written by scripts/build-qt-windows)")
endif()
file(READ "${qt_notices}/build.txt" PELMORA_QT_BUILD)
string(STRIP "${PELMORA_QT_BUILD}" PELMORA_QT_BUILD)
set(PELMORA_QT_VERSION ${Qt${PELMORA_QT_MAJOR}Core_VERSION})
install(FILES "${qt_notices}/LGPL-3.0-only.txt" "${qt_notices}/GPL-3.0-only.txt"
    "${qt_notices}/qt6-base.copyright.txt" DESTINATION licenses)

set(PELMORA_RUNTIME_NOTICE "")
set(runtime_packages)
foreach(dll IN LISTS PELMORA_WINDOWS_RUNTIME_DLLS)
    execute_process(COMMAND dpkg-query -S "${dll}" OUTPUT_VARIABLE owner
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE ":.*" "" package "${owner}")
    execute_process(COMMAND dpkg-query -W "-f=\${Version} \${source:Package} \${source:Version}"
        "${package}" OUTPUT_VARIABLE versions COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE " " ";" versions "${versions}")
    list(GET versions 0 version)
    list(GET versions 1 source)
    list(GET versions 2 source_version)
    get_filename_component(name "${dll}" NAME)
    string(APPEND PELMORA_RUNTIME_NOTICE "${name}\n"
        "  package: Debian's ${package} ${version}\n"
        "  source: ${source} ${source_version} (apt-get source ${source}=${source_version})\n"
        "  licence: licenses/${package}.copyright.txt\n\n")
    if(NOT package IN_LIST runtime_packages)
        list(APPEND runtime_packages ${package})
        install(FILES /usr/share/doc/${package}/copyright DESTINATION licenses
            RENAME ${package}.copyright.txt)
    endif()
endforeach()
string(STRIP "${PELMORA_RUNTIME_NOTICE}" PELMORA_RUNTIME_NOTICE)
# Its first line names the package's own version, a snapshot's too, as the ZIP's name does.
set(PELMORA_NOTICES_TITLE
    "Pelmora ${PELMORA_PACKAGE_VERSION} for Windows: what this folder holds besides Pelmora")
string(LENGTH "${PELMORA_NOTICES_TITLE}" rule_length)
string(REPEAT "=" ${rule_length} PELMORA_NOTICES_RULE)
configure_file(${PROJECT_SOURCE_DIR}/resources/THIRD-PARTY-NOTICES.txt.in
    ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
