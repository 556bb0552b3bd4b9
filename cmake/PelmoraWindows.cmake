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
