# Writes a C++ source that holds files as byte arrays, for a program that
# serves them without finding them on disk (the gateway's console):
#   cmake -DOUT=file.cpp -DNAMESPACE=ns -DFILES="a|b" -DBASE=dir -P VekEmbedFiles.cmake
# It defines `const EmbeddedFile* ns::embedded_files()` (ended by a null
# name); each file under its path relative to BASE.
string(REPLACE "|" ";" FILES "${FILES}")
set(_body "// Made by cmake/VekEmbedFiles.cmake from the files below; do not edit.\n")
string(APPEND _body "#include \"EmbeddedFiles.h\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(_table "")
set(_i 0)
foreach(_f IN LISTS FILES)
  file(READ "${_f}" _hex HEX)
  file(SIZE "${_f}" _size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" _bytes "${_bytes}")
  file(RELATIVE_PATH _name "${BASE}" "${_f}")
  string(APPEND _body "const unsigned char k${_i}[] = {\n${_bytes}0};\n")
  string(APPEND _table "    {\"${_name}\", k${_i}, ${_size}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
string(APPEND _body "const EmbeddedFile kFiles[] = {\n${_table}    {nullptr, nullptr, 0}};\n}  // namespace\n\n")
string(APPEND _body "const EmbeddedFile* embedded_files() { return kFiles; }\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${_body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
