# Builds the status page as one self-contained document and writes it as a C++ header.
# The stylesheet and the script, kept as files beside the page, take the place of the
# <link> and <script src> lines that name them, so the page needs nothing but /status.
#   cmake -DPAGE_DIR=<folder of status.html> -DOUTPUT=<header> -P EmbedPage.cmake
file(READ ${PAGE_DIR}/status.html html)
file(READ ${PAGE_DIR}/status.css css)
file(READ ${PAGE_DIR}/status.js js)

set(link "<link rel=\"stylesheet\" href=\"status.css\">")
set(script "<script src=\"status.js\"></script>")
foreach(tag IN ITEMS link script)
    string(FIND "${html}" "${${tag}}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${PAGE_DIR}/status.html: no ${${tag}}")
    endif()
endforeach()
string(REPLACE "${link}" "<style>\n${css}</style>" html "${html}")
string(REPLACE "${script}" "<script>\n${js}</script>" html "${html}")

# As bytes, so nothing in the page can end a string literal early; 24 a line.
string(HEX "${html}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(REPEAT "\\\\x.." 24 row)
string(REGEX REPLACE "(${row})" "\\1\"\n\"" bytes "${bytes}")
file(WRITE ${OUTPUT}.new
    "// Made by EmbedPage.cmake from status/page; do not edit.\n"
    "#pragma once\n\nnamespace vhfhost::page {\n"
    "inline constexpr char kBytes[] =\n\"${bytes}\";\n"
    "}  // namespace vhfhost::page\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
