# Compiles the C example at the top of README.md as C11 against the engine's
# header, inside a function with the buffers it names, so the example keeps
# to the interface as it is.
#   cmake -DROOT=<source tree> -DCC=<C compiler> -DWORK=<folder> -P readme_example.cmake
file(READ "${ROOT}/README.md" readme)
string(FIND "${readme}" "```c\n" start)
if(start LESS 0)
  message(FATAL_ERROR "README.md has no C example")
endif()
math(EXPR start "${start} + 5")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```" stop)
string(SUBSTRING "${rest}" 0 ${stop} example)
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/readme_example.c"
  "#include <stddef.h>\n"
  "#include \"engine/quorvane.h\"\n"
  "static short ann_block[160];\n"
  "static float bob_stereo_block[960];\n"
  "int main(void) {\n${example}return 0;\n}\n")
execute_process(
  COMMAND "${CC}" -std=c11 -Wall -Wextra -Werror -I "${ROOT}" -fsyntax-only "${WORK}/readme_example.c"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the README's C example does not compile")
endif()
