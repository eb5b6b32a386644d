# Makes the manual page from docs/operator.md as the package build does, then has groff
# format it with every warning on: any warning, or a page md2man refuses, fails the test.
execute_process(
  COMMAND ${PYTHON} ${SOURCE}/scripts/md2man ${SOURCE}/docs/operator.md ${OUT}
    --name rodirazid --section 1 --summary "receiving driver of an alarm-monitoring suite"
    --source "rodirazid ${VERSION}"
  RESULT_VARIABLE made ERROR_VARIABLE why)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "md2man failed: ${why}")
endif()
execute_process(COMMAND groff -k -man -Tutf8 -ww -z ${OUT}
  RESULT_VARIABLE formatted ERROR_VARIABLE warnings)
if(NOT formatted EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${OUT}:\n${warnings}")
endif()
