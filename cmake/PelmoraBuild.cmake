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
