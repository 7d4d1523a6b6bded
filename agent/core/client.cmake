# The core's client state: the tenant file and its process-wide holder, and the typed records of
# agentutil's client database. A static library of its own, linked into agentengine and agentreply;
# both find agentutil's and editioninfo's exports at run time (utilimports.h).
add_library(coreclient STATIC
  utilimports.cpp
  tenantfile.cpp
  tenantrecord.cpp
  tenantinfo.cpp
  clientblobs.cpp
)
set_target_properties(coreclient PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(coreclient PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(coreclient PUBLIC corehelpers cspmsg platbase)

if(AGENT_TESTS)
  find_package(ZLIB REQUIRED)  # the version-file fixture's checksum
endif()

# The tests load agentutil from the agent folder of a simulated machine, as the service does, so
# they link neither agentutil nor editioninfo.
agent_test(coreclient_tests
  SOURCES
    tests/tenantinfo_test.cpp
    tests/clientblobs_test.cpp
    tests/openssl_reference.cpp
    ${CMAKE_SOURCE_DIR}/support/agentutil/tests/agent_machine.cpp
    ${CMAKE_SOURCE_DIR}/support/editioninfo/tests/vercnf_fixture.cpp
  LIBS coreclient cppsqlite3 platform plattestkit sysrootlib standins_testkit OpenSSL::Crypto ZLIB::ZLIB
  DEPENDS agentutil editioninfo tracelog registry agentres)
