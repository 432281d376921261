# Run by makensis (plovarin.nsi, through !system) while it builds the installer: writes the
# installer's lists of the payload's files, so that what the uninstaller removes is exactly what
# the installer put in place, never a file the user or the program added to the folder.
#
#   cmake -DPAYLOAD=<folder> -DINSTALL_LIST=<nsh> -DCHECK_LIST=<nsh> -DUNINSTALL_LIST=<nsh>
#         -P payload_list.cmake
#
# INSTALL_LIST   SetOutPath and File lines that put every file of PAYLOAD under $INSTDIR
# CHECK_LIST     one PLOVARIN_CHECK_REPLACEABLE line per file (a macro of plovarin.nsi that tells
#                whether the installed copy of the file, if any, can be written over)
# UNINSTALL_LIST one PLOVARIN_REMOVE line per file (a macro of plovarin.nsi that deletes it and
#                notes a failure), then one RMDir (never recursive) per folder, deepest first: a
#                folder goes only once it is empty

foreach(var PAYLOAD INSTALL_LIST CHECK_LIST UNINSTALL_LIST)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "payload_list: ${var} is missing")
    endif()
endforeach()
if(NOT IS_DIRECTORY "${PAYLOAD}")
    message(FATAL_ERROR "payload_list: ${PAYLOAD} is not a folder")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PAYLOAD}" "${PAYLOAD}/*")
list(SORT files)
if(NOT files)
    message(FATAL_ERROR "payload_list: ${PAYLOAD} holds no file")
endif()

# Inside an NSIS string run by the installer "$" starts a variable: a name holding one gets it
# doubled.
function(nsis_text out text)
    string(REPLACE "$" "$$" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(install "")
set(check "")
set(uninstall "")
set(folders "")
set(current_dir "-")
foreach(rel IN LISTS files)
    get_filename_component(dir "${rel}" DIRECTORY)
    string(REPLACE "/" "\\" win_rel "${rel}")
    nsis_text(win_rel "${win_rel}")
    # A File source is read by makensis as it stands (no variables at build time).
    set(source "${PAYLOAD}/${rel}")
    if(NOT dir STREQUAL current_dir)
        set(current_dir "${dir}")
        if(dir STREQUAL "")
            string(APPEND install "SetOutPath \"$INSTDIR\"\n")
        else()
            string(REPLACE "/" "\\" win_dir "${dir}")
            nsis_text(win_dir "${win_dir}")
            string(APPEND install "SetOutPath \"$INSTDIR\\${win_dir}\"\n")
        endif()
    endif()
    string(APPEND install "File \"${source}\"\n")
    string(APPEND check "!insertmacro PLOVARIN_CHECK_REPLACEABLE \"${win_rel}\"\n")
    string(APPEND uninstall "!insertmacro PLOVARIN_REMOVE \"${win_rel}\"\n")
    # Every folder between the file and the payload's root.
    while(NOT dir STREQUAL "")
        list(APPEND folders "${dir}")
        get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
endforeach()
string(APPEND install "SetOutPath \"$INSTDIR\"\n")

# Deepest first: sorted in reverse, a folder comes before every folder holding it.
list(REMOVE_DUPLICATES folders)
list(SORT folders)
list(REVERSE folders)
foreach(dir IN LISTS folders)
    string(REPLACE "/" "\\" win_dir "${dir}")
    nsis_text(win_dir "${win_dir}")
    string(APPEND uninstall "RMDir \"$INSTDIR\\${win_dir}\"\n")
endforeach()

file(WRITE "${INSTALL_LIST}" "${install}")
file(WRITE "${CHECK_LIST}" "${check}")
file(WRITE "${UNINSTALL_LIST}" "${uninstall}")
