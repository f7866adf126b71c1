# cmake -DINPUT=bundle.pem -DOUTPUT=ca_bundle.cpp -P GenerateCaBundle.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace tessarune::restapi {\n"
  "extern const unsigned char ca_bundle_pem[];\n"
  "extern const std::size_t ca_bundle_pem_size;\n"
  "const unsigned char ca_bundle_pem[] = {\n${bytes}\n};\n"
  "const std::size_t ca_bundle_pem_size = ${byte_count};\n"
  "}  // namespace tessarune::restapi\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
