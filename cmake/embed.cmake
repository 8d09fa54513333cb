# Writes a header holding the bytes of files as constexpr strings, so the
# executable carries its page and scripts without reading files at run time.
#   cmake -DOUT=x.h -DNAMESPACE=ns -DFILES="kName=path;..." -P embed.cmake
set(text "// Generated from the files named below; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(entry ${FILES})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(file_name "${path}" NAME)
  string(APPEND text "\n// ${file_name}\ninline constexpr char ${name}Bytes[] = {${bytes}'\\0'};\n"
    "inline constexpr std::string_view ${name}{${name}Bytes, sizeof(${name}Bytes) - 1};\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}" "${text}")
