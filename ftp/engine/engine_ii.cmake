# Listings, checksums, the space check and the SITE hook commands: sources of the ftp_engine
# library and their own tests. Included by this folder's CMakeLists.txt.
target_sources(ftp_engine PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/dir_listing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dir_listing_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/checksum.cpp
    ${CMAKE_CURRENT_LIST_DIR}/checksum_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/site_commands.cpp)

if(BUILD_TESTING)
    add_executable(ftp_engine_ii_tests
        ${CMAKE_CURRENT_LIST_DIR}/tests/engine_ii_listing_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/engine_ii_checksum_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/engine_ii_session_test.cpp)
    target_link_libraries(ftp_engine_ii_tests PRIVATE korvel::ftp_engine GTest::gtest_main Threads::Threads)
    gtest_discover_tests(ftp_engine_ii_tests PROPERTIES TIMEOUT 60)

    # The engine on a loopback port for real clients (and the listing benchmark).
    add_executable(ftp_engine_ii_host ${CMAKE_CURRENT_LIST_DIR}/tests/engine_ii_host_main.cpp)
    target_link_libraries(ftp_engine_ii_host PRIVATE korvel::ftp_engine)
    add_test(NAME ftp_engine_ii_real_clients
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/engine_ii_clients_test.py
                     $<TARGET_FILE:ftp_engine_ii_host>)
    set_tests_properties(ftp_engine_ii_real_clients PROPERTIES TIMEOUT 180)
endif()
