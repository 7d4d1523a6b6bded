# The tests of agentreply's helpers. They start the process starter's test program and load a
# stand-in agentutil that names the installation folder.
if(AGENT_TESTS)
  add_library(reply_fake_agentutil SHARED tests/fake_agentutil.cpp)
  target_include_directories(reply_fake_agentutil PRIVATE "${CMAKE_SOURCE_DIR}")
  set_target_properties(reply_fake_agentutil PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME "agentutil"
    LIBRARY_OUTPUT_DIRECTORY "${AGENT_TEST_DIR}/reply_fake_agentutil")
  find_package(ZLIB REQUIRED)  # the reference checksum
endif()

agent_test(agentreply_helpers_tests
  SOURCES tests/replyhelpers_test.cpp tests/replyexec_test.cpp
  LIBS agentreply_frame platproc platkern plattestkit ZLIB::ZLIB
  DEPENDS reply_fake_agentutil proctestchild platmodtest)
if(TARGET agentreply_helpers_tests)
  target_compile_definitions(agentreply_helpers_tests PRIVATE
    PROCTEST_CHILD="$<TARGET_FILE:proctestchild>"
    FAKE_AGENTUTIL="$<TARGET_FILE:reply_fake_agentutil>")
endif()
