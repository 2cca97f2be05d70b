# Turns text files into one C++ header of string constants, so that a program
# serves them from its own binary. Run as a script:
#   cmake -DOUTPUT=header.h -DNAMES="kA;kB" -DFILES="a.html;b.js" -P embed_text.cmake
# A file holding the raw string's closing delimiter is refused.
set(delimiter "sw_embed")
set(text "// Made by cmake/embed_text.cmake from the files named below; do not edit.\n#pragma once\n\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ "${file}" content)
  string(FIND "${content}" ")${delimiter}\"" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${file} holds )${delimiter}\", which would end its string early")
  endif()
  get_filename_component(file_name "${file}" NAME)
  string(APPEND text "// ${file_name}\ninline constexpr char ${name}[] = R\"${delimiter}(${content})${delimiter}\";\n\n")
endforeach()
# Written only when it changes, so that nothing rebuilds for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
