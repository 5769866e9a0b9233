# Writes the guard program's bytes as a C array (cmake -DIN=... -DOUT=... -P this file).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "/* Generated from the guard program; see process_guard.c. */\n"
  "const unsigned char ambrel_process_guard_image[] = {\n${bytes}\n};\n"
  "const unsigned long ambrel_process_guard_image_size = ${size}UL;\n")
file(RENAME "${OUT}.tmp" "${OUT}")
