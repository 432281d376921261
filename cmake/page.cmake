# Builds the transfer page the server sends: templates/src/index.html with its style sheet and
# its JavaScript modules put inside, so that the phone gets the whole first screen in one request.
#   cmake -DSOURCE=templates/src -DOUTPUT=build/templates/index.html -P cmake/page.cmake
# The modules go in the order main.mjs imports them, then main.mjs itself, inside one closure:
# their top-level names make one scope, as in a script of one piece. Their `import` lines go, and
# `export` before a declaration goes; anything else of the module syntax is refused, so that what
# runs is exactly what was written. Nothing but CMake is needed (no Node at build time).
cmake_minimum_required(VERSION 3.16)

if(NOT SOURCE OR NOT OUTPUT)
    message(FATAL_ERROR "page.cmake: SOURCE and OUTPUT must be given")
endif()

# One module's text, without its module syntax.
function(plovarin_page_module path out)
    file(READ "${path}" text)
    # A leading newline lets one pattern find every line's start (CMake's ^ is the text's start).
    set(text "\n${text}")
    string(REGEX REPLACE "\nimport [^\n]*;[ \t]*" "\n" text "${text}")
    string(REGEX REPLACE "\nexport (const|let|function|async function|class) " "\n\\1 " text "${text}")
    string(REGEX MATCH "\n(import|export)[ {*\"]" left "${text}")
    if(left)
        message(FATAL_ERROR "${path}: only one-line imports and `export` before a declaration are understood")
    endif()
    string(SUBSTRING "${text}" 1 -1 text)
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE}/js/main.mjs" main)
string(REGEX MATCHALL "\nimport [^;\n]*" imports "\n${main}")
set(script "")
set(seen "")
foreach(line IN LISTS imports)
    if(NOT line MATCHES "\"\\./([A-Za-z0-9_-]+)\\.mjs\"")
        message(FATAL_ERROR "main.mjs: an import not of a module beside it: ${line}")
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(name IN_LIST seen)
        continue()
    endif()
    list(APPEND seen "${name}")
    plovarin_page_module("${SOURCE}/js/${name}.mjs" text)
    string(APPEND script "${text}\n")
endforeach()
plovarin_page_module("${SOURCE}/js/main.mjs" text)
string(APPEND script "${text}")

file(READ "${SOURCE}/page.css" css)
file(READ "${SOURCE}/index.html" page)
set(style_tag "<link rel=\"stylesheet\" href=\"page.css\">")
set(script_tag "<script type=\"module\" src=\"js/main.mjs\"></script>")
foreach(tag IN ITEMS style_tag script_tag)
    string(FIND "${page}" "${${tag}}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${SOURCE}/index.html: ${${tag}} is missing")
    endif()
endforeach()
string(REPLACE "${style_tag}" "<style>\n${css}</style>" page "${page}")
string(REPLACE "${script_tag}" "<script>\n\"use strict\";\n(() => {\n${script}})();\n</script>" page "${page}")

file(WRITE "${OUTPUT}" "${page}")
