# Run by cpack after it made the ZIP (CPACK_POST_BUILD_SCRIPTS), which is made again here from
# the folder cpack staged. cpack's ZIP lists the files in the order the filesystem reads them
# back (creation order on a tmpfs, hash order on ext4), so the same build packed on two
# filesystems gave two ZIPs. Info-ZIP's zip is handed the names sorted, every time stamp is the
# packages' (SOURCE_DATE_EPOCH, in UTC as the environment sets it: a ZIP's times are local),
# and -X leaves out the owner and the extra time fields; the modes are the staging's, which
# PelmoraStagingModes.cmake set.
find_program(PELMORA_ZIP zip)
if(NOT PELMORA_ZIP)
    message(FATAL_ERROR "the Windows ZIP is made with Info-ZIP's zip: apt install zip")
endif()
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
    if(NOT archive MATCHES "\\.zip$")
        continue()
    endif()
    get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
    get_filename_component(parent "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${parent}" "${parent}/${top}/*")
    list(APPEND entries "${top}")
    set(names "")
    foreach(entry IN LISTS entries)
        if(IS_DIRECTORY "${parent}/${entry}")
            string(APPEND entry "/")
        endif()
        list(APPEND names "${entry}")
    endforeach()
    # Byte order, whatever the locale.
    list(SORT names COMPARE STRING CASE SENSITIVE ORDER ASCENDING)
    list(JOIN names "\n" listing)
    file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/pelmora-zip-names" "${listing}\n")
    execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${names}
        WORKING_DIRECTORY "${parent}" COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE "${archive}")
    execute_process(COMMAND "${PELMORA_ZIP}" -q -X -9 "${archive}" -@
        INPUT_FILE "${CPACK_TOPLEVEL_DIRECTORY}/pelmora-zip-names"
        WORKING_DIRECTORY "${parent}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
