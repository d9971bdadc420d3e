# The shapes of our targets, written once: the warnings of our own code, the include folder, the
# libraries linked, the tests and how CTest finds them. Third-party headers come in through imported
# targets, whose folders CMake passes as system includes, so our warnings stop at our own code.

# The warnings of every target of ours (GCC 12's -Wrestrict reports false overlaps inside
# libstdc++'s std::string at -O2 and above). A narrowing that is meant says so with a static_cast.
set(KORVEL_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wpedantic -Wold-style-cast -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND KORVEL_WARNINGS -Wno-restrict)
endif()
if(KORVEL_WERROR)
    list(APPEND KORVEL_WARNINGS -Werror)
endif()

function(korvel_target_warnings name)
    target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
endfunction()

# A static library of one folder, with the alias korvel::<name>:
#   korvel_add_library(<name> SOURCES <file>... [PUBLIC <dep>...] [PRIVATE <dep>...])
# Headers are included by their path from the repository root ("common/text.hpp"), so the root is
# the public include folder of every library; scripts/check_layering.py decides which folder may
# include which.
function(korvel_add_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PUBLIC;PRIVATE")
    add_library(${name} STATIC ${arg_SOURCES})
    add_library(korvel::${name} ALIAS ${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
    korvel_target_warnings(${name})
endfunction()

# A program, test host or tool of ours:
#   korvel_add_executable(<name> SOURCES <file>... [DEPS <dep>...])
function(korvel_add_executable name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_DEPS})
    korvel_target_warnings(${name})
endfunction()

# A GoogleTest program whose tests CTest lists one by one:
#   korvel_add_gtest(<name> SOURCES <file>... [DEPS <dep>...] [OWN_MAIN] [TIMEOUT <s>]
#                    [ENVIRONMENT <var=value>...])
# It links gtest_main unless it brings its own main() (OWN_MAIN: the Qt tests make their
# application first). Each test may take TIMEOUT seconds (60 unless told) and carries the program's
# name as its label (ctest -L ftp_engine_tests). The tests are listed by
# running the program after the build; on a loaded machine that can take much longer than CMake's
# 5 seconds, hence the generous discovery time-out.
function(korvel_add_gtest name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_MAIN" "TIMEOUT" "SOURCES;DEPS;ENVIRONMENT")
    if(arg_OWN_MAIN)
        set(gtest GTest::gtest)
    else()
        set(gtest GTest::gtest_main)
    endif()
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 60)
    endif()
    korvel_add_executable(${name} SOURCES ${arg_SOURCES} DEPS ${arg_DEPS} ${gtest})
    set(properties TIMEOUT ${arg_TIMEOUT} LABELS ${name})
    if(arg_ENVIRONMENT)
        list(APPEND properties ENVIRONMENT ${arg_ENVIRONMENT})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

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
