# Run by `cmake --install` on Windows, after plovarin.exe is in place: puts every DLL it loads
# beside it, so the folder runs on a PC without the build's libraries and becomes the
# installer's payload as it is.
#
# Set by the install step (CMakeLists.txt), or on the command line with -D for `cmake -P`:
#   PLOVARIN_BINDIR            folder of the program, relative to CMAKE_INSTALL_PREFIX
#   PLOVARIN_EXE_NAME          plovarin.exe
#   PLOVARIN_DLL_DIRS          where the libraries' DLLs are (vcpkg's bin folder)
#   PLOVARIN_DEPENDENCY_TOOL   dumpbin (MSVC) or a MinGW objdump; empty: CMake's own choice
#   PLOVARIN_WINDEPLOYQT       windeployqt; empty: Qt is not deployed (a build without Qt)
#   PLOVARIN_QT_PLUGIN_DIR     Qt's plugins folder, for a build without windeployqt (MinGW
#                              crossed from Linux): the plugins the window needs are copied
#   PLOVARIN_QT_TRANSLATION    Qt's French texts (qtbase_fr.qm), put in translations/ beside the
#                              program, where it loads them from; empty or NOTFOUND: none (the
#                              build has warned), unset: a program without Qt

set(bindir "${CMAKE_INSTALL_PREFIX}/${PLOVARIN_BINDIR}")
set(exe "${bindir}/${PLOVARIN_EXE_NAME}")
if(NOT EXISTS "${exe}")
    message(FATAL_ERROR "deploy: ${exe} is missing")
endif()

# The libraries' DLLs (libmicrohttpd, libcurl, zlib, ...), found where the build got
# them; Windows' own DLLs stay out.
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM "windows+pe")
if(PLOVARIN_DEPENDENCY_TOOL)
    get_filename_component(tool_name "${PLOVARIN_DEPENDENCY_TOOL}" NAME_WE)
    if(tool_name MATCHES "objdump")
        set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
    else()
        set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL dumpbin)
    endif()
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${PLOVARIN_DEPENDENCY_TOOL}")
endif()
# Without windeployqt, the Qt plugins the window loads go in first, so that their own DLLs are
# gathered with the program's: the Windows platform (it cannot start without it), the native
# style, and the image formats beyond PNG (which is built into QtGui): JPEG, GIF and WebP for
# the previews of the send folder's pictures, ICO for the window's icon.
set(plugins "")
if(PLOVARIN_QT_PLUGIN_DIR AND NOT PLOVARIN_WINDEPLOYQT)
    foreach(plugin platforms/qwindows styles/qwindowsvistastyle styles/qmodernwindowsstyle
                   imageformats/qjpeg imageformats/qgif imageformats/qwebp imageformats/qico)
        if(EXISTS "${PLOVARIN_QT_PLUGIN_DIR}/${plugin}.dll")
            get_filename_component(kind "${plugin}" DIRECTORY)
            file(INSTALL "${PLOVARIN_QT_PLUGIN_DIR}/${plugin}.dll" DESTINATION "${bindir}/${kind}")
            list(APPEND plugins "${bindir}/${plugin}.dll")
        elseif(plugin STREQUAL "platforms/qwindows")
            message(FATAL_ERROR "deploy: ${PLOVARIN_QT_PLUGIN_DIR}/${plugin}.dll is missing")
        endif()
    endforeach()
endif()

# CMake looks the DLLs up by their names in lower case, as Windows knows no case in them. Built
# on Linux, "qt6core.dll" would never match Qt6Core.dll: a folder of lower-case links to every
# DLL of the search folders answers first, and each DLL found goes in under its real name.
set(dll_dirs ${PLOVARIN_DLL_DIRS})
set(lower_dir "${bindir}/.dll-names")
if(NOT CMAKE_HOST_WIN32)
    file(REMOVE_RECURSE "${lower_dir}")
    file(MAKE_DIRECTORY "${lower_dir}")
    foreach(dir IN LISTS PLOVARIN_DLL_DIRS)
        file(GLOB found LIST_DIRECTORIES false "${dir}/*.dll" "${dir}/*.DLL")
        foreach(dll IN LISTS found)
            get_filename_component(name "${dll}" NAME)
            string(TOLOWER "${name}" lower)
            if(NOT EXISTS "${lower_dir}/${lower}")
                file(CREATE_LINK "${dll}" "${lower_dir}/${lower}" SYMBOLIC)
            endif()
        endforeach()
    endforeach()
    list(PREPEND dll_dirs "${lower_dir}")
endif()

file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES "${exe}"
    MODULES ${plugins}
    RESOLVED_DEPENDENCIES_VAR dlls
    UNRESOLVED_DEPENDENCIES_VAR unresolved
    DIRECTORIES ${dll_dirs}
    PRE_EXCLUDE_REGEXES "^[Aa][Pp][Ii]-[Mm][Ss]-" "^[Ee][Xx][Tt]-[Mm][Ss]-"
    POST_EXCLUDE_REGEXES "[/\\\\][Ww][Ii][Nn][Dd][Oo][Ww][Ss][/\\\\]")
foreach(dll IN LISTS dlls)
    file(REAL_PATH "${dll}" real)
    file(INSTALL "${real}" DESTINATION "${bindir}")
endforeach()
file(REMOVE_RECURSE "${lower_dir}")
# What is left unresolved is looked up by Windows in System32 on the user's PC.
if(unresolved)
    message(STATUS "deploy: left to Windows: ${unresolved}")
endif()

# Qt's DLLs and plugins (the "windows" platform, the styles, the image formats).
if(PLOVARIN_WINDEPLOYQT)
    execute_process(
        COMMAND "${PLOVARIN_WINDEPLOYQT}" --no-translations --no-system-d3d-compiler --no-opengl-sw "${exe}"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "deploy: windeployqt failed (${rc})")
    endif()
endif()

# Qt's own texts in French (standard buttons, the folder dialog): Qt for Windows brings none, and
# the file is the same on every system.
if(PLOVARIN_QT_TRANSLATION)
    if(NOT EXISTS "${PLOVARIN_QT_TRANSLATION}")
        message(FATAL_ERROR "deploy: ${PLOVARIN_QT_TRANSLATION} is missing")
    endif()
    file(INSTALL "${PLOVARIN_QT_TRANSLATION}" DESTINATION "${bindir}/translations")
elseif(DEFINED PLOVARIN_QT_TRANSLATION)
    message(WARNING "deploy: no qtbase_fr.qm: Qt's dialogs will speak English")
endif()
