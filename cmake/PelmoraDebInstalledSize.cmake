# Run by cpack after it made the .deb (CPACK_POST_BUILD_SCRIPTS). cpack's Installed-Size adds
# up the staged folders' sizes as their filesystem reports them (4 KiB a folder on ext4, a few
# bytes on a tmpfs), so one build packed on two filesystems gave two packages. The field is set
# again from the package's own contents, as dpkg-gencontrol counts: a KiB for each KiB begun of
# a file, one for each folder and link. Only the control member changes, made again with its
# files in name order, root's, at the packages' time stamp; ar's D mode writes its headers
# without times or owners (binutils comes with dpkg-dev).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(work "${CPACK_TOPLEVEL_DIRECTORY}/pelmora-installed-size")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/control")
    execute_process(COMMAND ar x "${deb}" WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND tar -tvzf data.tar.gz WORKING_DIRECTORY "${work}"
        OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" entries "${listing}")
    set(kib 0)
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^-[^ ]+ +[^ ]+ +([0-9]+) ")
            math(EXPR kib "${kib} + (${CMAKE_MATCH_1} + 1023) / 1024")
        elseif(entry MATCHES "^[dl]")
            math(EXPR kib "${kib} + 1")
        endif()
    endforeach()
    execute_process(COMMAND tar -xzf control.tar.gz -C control WORKING_DIRECTORY "${work}"
        COMMAND_ERROR_IS_FATAL ANY)
    file(READ "${work}/control/control" control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control
        "${control}")
    file(WRITE "${work}/control/control" "${control}")
    file(GLOB names RELATIVE "${work}/control" "${work}/control/*")
    list(SORT names)
    list(TRANSFORM names PREPEND "./")
    execute_process(
        COMMAND tar --format=gnu --owner=0 --group=0 --numeric-owner
            "--mtime=@$ENV{SOURCE_DATE_EPOCH}" --mode=u=rw,go=r -C control -cf - ${names}
        COMMAND gzip -9n
        WORKING_DIRECTORY "${work}" OUTPUT_FILE "${work}/control.tar.gz" COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE "${deb}")
    execute_process(COMMAND ar rcD "${deb}" debian-binary control.tar.gz data.tar.gz
        WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${work}")
endforeach()
