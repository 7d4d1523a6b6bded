agent_test(cppsqlite3_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/binarycodec_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cppsqlite3_test.cpp
  LIBS cppsqlite3 plattestkit)

# The exports are tested in agentutil.dll as installed in a simulated machine (the agent folder of
# tests/agent_machine.h), so the test links the platform layer but not the library.
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)  # the version-file fixture's checksum
agent_test(clientdb_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clientdb_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/persistinfo_test.cpp
    ${CMAKE_SOURCE_DIR}/support/agentutil/tests/agent_machine.cpp
    ${CMAKE_SOURCE_DIR}/support/editioninfo/tests/vercnf_fixture.cpp
    ${CMAKE_SOURCE_DIR}/agent/core/tests/openssl_reference.cpp
  LIBS platform plattestkit sysrootlib standins_testkit SQLite::SQLite3 OpenSSL::Crypto ZLIB::ZLIB
  DEPENDS agentutil editioninfo tracelog registry agentres prodquery)

if(AGENT_TESTS)
  # The other process of the tests that write from two processes at once.
  add_executable(clientdb_writer ${CMAKE_CURRENT_LIST_DIR}/clientdb_writer.cpp)
  target_include_directories(clientdb_writer PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(clientdb_writer PRIVATE platform)
  set_target_properties(clientdb_writer PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${AGENT_TEST_DIR}" BUILD_RPATH "${AGENT_BIN_DIR}")
  add_dependencies(clientdb_tests clientdb_writer)
  target_compile_definitions(clientdb_tests PRIVATE CLIENTDB_WRITER="$<TARGET_FILE:clientdb_writer>")
endif()

agent_benchmark(clientdb_bench
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../bench/clientdb_bench.cpp
    ${CMAKE_SOURCE_DIR}/support/agentutil/tests/agent_machine.cpp
    ${CMAKE_SOURCE_DIR}/support/editioninfo/tests/vercnf_fixture.cpp
  LIBS coreclient platform plattestkit sysrootlib standins_testkit ZLIB::ZLIB
  DEPENDS agentutil editioninfo tracelog registry agentres)
