# Compiler warnings and sanitizers shared by every target of the project.
add_library(ambrel_warnings INTERFACE)
target_compile_options(ambrel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
if(AMBREL_WERROR)
  target_compile_options(ambrel_warnings INTERFACE -Werror)
endif()
if(AMBREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
