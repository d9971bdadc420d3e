# Included by the top-level CMakeLists.txt with KORVEL_FUZZ: builds fuzz/ with clang as an external
# project into <build>/fuzz and runs each target for KORVEL_FUZZ_SMOKE_SECONDS as a test.
include(ExternalProject)
find_program(KORVEL_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(KORVEL_FUZZ_SMOKE_SECONDS 5 CACHE STRING "Seconds each fuzz target runs as a test")
set(fuzz_build ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(fuzz_targets
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
    BINARY_DIR ${fuzz_build}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${KORVEL_CLANGXX}
               -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")

include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
foreach(target IN LISTS KORVEL_FUZZ_TARGETS)
    set(dict ${PROJECT_SOURCE_DIR}/fuzz/${target}.dict)
    if(NOT EXISTS ${dict})
        set(dict "")
    endif()
    add_test(NAME fuzz_smoke.${target}
             COMMAND ${CMAKE_COMMAND} -DFUZZER=${fuzz_build}/fuzz_${target}
                     -DCORPUS=${PROJECT_SOURCE_DIR}/fuzz/corpus/${target}
                     -DWORK=${fuzz_build}/smoke/${target} -DSECONDS=${KORVEL_FUZZ_SMOKE_SECONDS}
                     -DDICT=${dict} -P ${PROJECT_SOURCE_DIR}/fuzz/smoke.cmake)
    set_tests_properties(fuzz_smoke.${target} PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()
