# Runs one fuzz target for a few seconds from its seed corpus (cmake -P; the smoke tests of
# smoke_tests.cmake). Inputs it finds go to a fresh work folder, never into the committed corpus;
# a crash, a leak, a hang (an input over 60 s) or a broken property fails the test and leaves the
# input there.
#   -DFUZZER=<binary> -DCORPUS=<seed folder> -DWORK=<work folder> -DSECONDS=<n> [-DDICT=<file>]
foreach(required FUZZER CORPUS WORK SECONDS)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "smoke.cmake needs -D${required}=...")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
set(options -max_total_time=${SECONDS} -timeout=60 -rss_limit_mb=2048 -max_len=4096
            -print_final_stats=1 -artifact_prefix=${WORK}/)
if(DICT)
    list(APPEND options -dict=${DICT})
endif()
execute_process(COMMAND "${FUZZER}" ${options} "${WORK}/corpus" "${CORPUS}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${WORK}")
endif()
