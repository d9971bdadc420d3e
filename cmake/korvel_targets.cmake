# The shapes of our targets, written once.

# A test that runs a Python script under CTest with common/test_support/ on its import path:
#   korvel_add_python_test(<name> <script> [ARGS <arg>...] [TIMEOUT <s>] [RESOURCE_LOCK <lock>])
# <script> is relative to the calling folder; ARGS may use generator expressions.
function(korvel_add_python_test name script)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT;RESOURCE_LOCK" "ARGS")
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${arg_ARGS})
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT}
                         ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/common/test_support")
    if(arg_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${arg_RESOURCE_LOCK})
    endif()
endfunction()
