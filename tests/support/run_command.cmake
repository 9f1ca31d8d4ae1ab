# run(<command> [<argument>...]): runs the command and stops the script, with
# the command line in the message, unless it succeeds. For the check scripts
# that build and run consumer projects.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()
