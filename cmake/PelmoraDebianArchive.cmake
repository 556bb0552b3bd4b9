# Run by cpack after it made the .deb (CPACK_POST_BUILD_SCRIPTS): the ar members take their
# modes from the files cpack wrote them from, and so from the builder's umask; dpkg-deb writes
# 0644 whatever it is. The mode fields are set so here, that the package's bytes do not depend
# on who built it. An ar header is 60 bytes: name 16, time 12, owner 6, group 6, mode 8, size
# 10, then "`\n"; each member's data follows, padded to an even length.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    file(SIZE "${deb}" total)
    file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/pelmora-ar-mode" "100644  ")
    set(offset 8)
    while(offset LESS total)
        file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
        string(SUBSTRING "${header}" 48 10 size)
        string(STRIP "${size}" size)
        math(EXPR mode_at "${offset} + 40")
        execute_process(
            COMMAND dd "of=${deb}" bs=1 seek=${mode_at} count=8 conv=notrunc status=none
            INPUT_FILE "${CPACK_TEMPORARY_DIRECTORY}/pelmora-ar-mode" COMMAND_ERROR_IS_FATAL ANY)
        math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
    endwhile()
endforeach()
