# The start and stop sequence of the network services and the display tick's list duties: sources
# of the `app` library and their tests. Included by this folder's CMakeLists.txt.
target_sources(app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server_sequence.cpp)
target_link_libraries(app PUBLIC korvel::ftp_policy korvel::ftp_engine korvel::accounts korvel::protection)

if(BUILD_TESTING)
    add_executable(server_sequence_tests ${CMAKE_CURRENT_LIST_DIR}/tests/server_sequence_test.cpp)
    target_link_libraries(server_sequence_tests PRIVATE korvel::app GTest::gtest_main Threads::Threads)
    gtest_discover_tests(server_sequence_tests PROPERTIES TIMEOUT 60)

    # Real clients (Python ftplib, curl) against the sequence and the session policy.
    add_executable(server_sequence_host ${CMAKE_CURRENT_LIST_DIR}/tests/server_sequence_host.cpp)
    target_link_libraries(server_sequence_host PRIVATE korvel::app)
    add_test(NAME server_sequence_real_clients
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/server_sequence_clients_test.py
                     $<TARGET_FILE:server_sequence_host>)
    set_tests_properties(server_sequence_real_clients PROPERTIES TIMEOUT 120)

    # The same clients against the whole program, headless, started by `startonstartup`.
    add_test(NAME server_sequence_program
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/server_sequence_clients_test.py
                     --program $<TARGET_FILE:KorvelFtpServer>)
    set_tests_properties(server_sequence_program PROPERTIES RESOURCE_LOCK korvel_program TIMEOUT 180)
endif()
