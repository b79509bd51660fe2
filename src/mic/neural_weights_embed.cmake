# cmake -DINPUT=file.bin -DOUTPUT=file.cpp -P neural_weights_embed.cmake
# Writes the bytes of INPUT as the array that neural_weights.cpp declares.
file(READ ${INPUT} hex HEX)
file(SIZE ${INPUT} size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the one long line every 32 bytes so compilers and editors stay comfortable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from neural_suppressor_weights.bin by neural_weights_embed.cmake; do not edit.\n"
  "#include <cstddef>\n"
  "extern const unsigned char NEURAL_WEIGHTS_DATA[];\n"
  "extern const std::size_t NEURAL_WEIGHTS_SIZE;\n"
  "alignas(16) const unsigned char NEURAL_WEIGHTS_DATA[] = {\n${bytes}\n};\n"
  "const std::size_t NEURAL_WEIGHTS_SIZE = ${size};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
