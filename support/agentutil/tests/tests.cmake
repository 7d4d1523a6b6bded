# The tests of agentutil's settings half. They load agentutil.dll from the agent folder of a
# simulated machine (tests/agent_machine.h), so they link the platform layer the library needs but
# neither the library nor its neighbours.
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)  # the version-file fixture's checksum
find_package(jsoncpp CONFIG REQUIRED)

agent_test(agentutil_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/agent_machine.cpp
    ${CMAKE_SOURCE_DIR}/support/editioninfo/tests/vercnf_fixture.cpp
    ${CMAKE_SOURCE_DIR}/agent/core/tests/openssl_reference.cpp
    ${CMAKE_CURRENT_LIST_DIR}/folders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../builtin_keys.cpp
  LIBS platform plattestkit sysrootlib standins_testkit OpenSSL::Crypto ZLIB::ZLIB JsonCpp::JsonCpp
  DEPENDS agentutil editioninfo tracelog registry agentres)

agent_benchmark(agentutil_bench
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../bench/settings_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_machine.cpp
    ${CMAKE_SOURCE_DIR}/support/editioninfo/tests/vercnf_fixture.cpp
  LIBS platform plattestkit sysrootlib standins_testkit ZLIB::ZLIB
  DEPENDS agentutil editioninfo tracelog registry agentres)
