# Run by cpack once it has installed what it packs into its staging folder
# (CPACK_PRE_BUILD_SCRIPTS): cpack makes that folder and its parents itself, under the
# builder's umask (0700 under 077), and the archives take their modes from it. Folders are set
# to 0755 and files to 0644, or 0755 where anybody may run them, so that a package installs the
# same folders and is the same bytes whoever built it.
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}"
    COMMAND_ERROR_IS_FATAL ANY)
