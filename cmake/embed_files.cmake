# Writes a C++ source that holds files as bytes, each as a std::string_view.
#
#   cmake -DOUTPUT=<file.cpp> -DHEADER=<include path> -DNAMESPACE=<ns>
#         -DFILES=<name>=<path>|<name>=<path>... -P embed_files.cmake
#
# The header named by HEADER declares `extern const std::string_view <name>;` for each.
# Run at build time, so the embedded bytes are always those of the files in the tree.

foreach(required OUTPUT HEADER NAMESPACE FILES)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_files.cmake: ${required} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" FILES "${FILES}")

# 32 bytes per line of the generated array.
string(REPEAT "[0-9a-f]" 64 line_of_hex)

set(body "// Generated at build time from the files named below; edit those, not this.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\nnamespace {\n")
set(views "")
foreach(entry IN LISTS FILES)
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} name)
  math(EXPR path_at "${at} + 1")
  string(SUBSTRING "${entry}" ${path_at} -1 path)
  file(READ "${path}" hex HEX)
  file(SIZE "${path}" size)
  string(REGEX REPLACE "(${line_of_hex})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(file_name "${path}" NAME)
  string(APPEND body "\n// ${file_name}\nconstexpr char ${name}_bytes[] = {\n${bytes}'\\0'};\n")
  string(APPEND views "const std::string_view ${name}(${name}_bytes, ${size});\n")
endforeach()
string(APPEND body "\n}  // namespace\n\n${views}\n}  // namespace ${NAMESPACE}\n")

file(WRITE "${OUTPUT}" "${body}")
