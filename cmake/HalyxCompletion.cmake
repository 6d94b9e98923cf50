# cmake -DHALYX_BIN=... -DSHELL_NAME=bash|zsh -DOUT=... -P HalyxCompletion.cmake
execute_process(COMMAND ${HALYX_BIN} completion ${SHELL_NAME}
  OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "halyx completion ${SHELL_NAME} failed: ${rc}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
