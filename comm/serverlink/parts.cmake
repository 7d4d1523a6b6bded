# Files in parts and the relay wrapper. Uploads and downloads in parts (with their work names, file
# splitter, single-file zip wrappers and enciphered texts) are part of the library's archive; the
# zip work is the agent core's zip routines. The relay wrapper keeps its state through agentutil and
# the client database, so it lives in the dll itself.
set(_parts_dir "${CMAKE_CURRENT_LIST_DIR}")
target_sources(serverlink_impl PRIVATE
  "${_parts_dir}/tempname.cpp"
  "${_parts_dir}/splitfile.cpp"
  "${_parts_dir}/zipwrap.cpp"
  "${_parts_dir}/payloadkey.cpp"
  "${_parts_dir}/transfercipher.cpp"
  "${_parts_dir}/piecedigest.cpp"
  "${_parts_dir}/uploadparts.cpp"
  "${_parts_dir}/downloadparts.cpp"
)
target_link_libraries(serverlink_impl PUBLIC firewallzip platkern)

target_sources(serverlink PRIVATE
  "${_parts_dir}/relay.cpp"
  "${_parts_dir}/relay_requests.cpp"
  "${_parts_dir}/relayexports.cpp"
)
target_link_libraries(serverlink PRIVATE coreclient)
# The zip routines and the client-state routines stay inside like the other helper families.
target_link_options(serverlink PRIVATE -Wl,--exclude-libs,libfirewallzip.a -Wl,--exclude-libs,libcoreclient.a)

agent_test(serverlink_parts_tests
  SOURCES
    "${_parts_dir}/tests/splitfile_test.cpp"
    "${_parts_dir}/tests/zipwrap_test.cpp"
    "${_parts_dir}/tests/piecedigest_test.cpp"
    "${_parts_dir}/tests/parts_fixture.cpp"
  LIBS serverlink_impl mgmtpeerlib plattestkit)

# Transfers in parts against the loopback peer, with the client object linked in.
agent_test(serverlink_transfer_tests
  SOURCES
    "${_parts_dir}/tests/transfers_test.cpp"
    "${_parts_dir}/tests/parts_fixture.cpp"
    "${_parts_dir}/tests/agent_install.cpp"
    "${CMAKE_SOURCE_DIR}/support/editioninfo/tests/vercnf_fixture.cpp"
  LIBS serverlink_impl mgmtpeerlib httpproxylib plattestkit standins_testkit sysrootlib ZLIB::ZLIB
  DEPENDS agentutil editioninfo tracelog registry agentres)

# The relay wrapper of the installed library against the peer acting as the relay.
agent_test(serverlink_relay_tests
  SOURCES
    "${_parts_dir}/tests/relay_test.cpp"
    "${_parts_dir}/tests/agent_install.cpp"
    "${_parts_dir}/tests/installed_client.cpp"
    "${CMAKE_SOURCE_DIR}/support/editioninfo/tests/vercnf_fixture.cpp"
  LIBS coreclient mgmtpeerlib cspmsg plathttp platreg standins_testkit sysrootlib plattestkit ZLIB::ZLIB
  DEPENDS serverlink agentutil editioninfo tracelog registry agentres)

# Uploads and downloads of 64 MiB in 16 MiB parts, and libcurl moving the same bytes.
if(AGENT_BENCHMARKS)
  find_package(CURL REQUIRED)
  agent_benchmark(serverlink_transfer_bench
    SOURCES "${_parts_dir}/bench/transfer_bench.cpp"
    LIBS serverlink_impl mgmtpeerlib plattestkit CURL::libcurl)
endif()
