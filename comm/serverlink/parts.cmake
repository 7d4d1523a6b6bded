# Files in parts and the relay wrapper. Uploads and downloads in parts (with their work names, file
# splitter, single-file zip wrappers and enciphered texts) run on the agent core's zip routines. The
# relay wrapper keeps its state through agentutil (linked by the dll) and the client database.
set(_parts_dir "${CMAKE_CURRENT_LIST_DIR}")
target_sources(serverlink_impl PRIVATE
  "${_parts_dir}/tempname.cpp"
  "${_parts_dir}/splitfile.cpp"
  "${_parts_dir}/zipwrap.cpp"
  "${_parts_dir}/zipstream.cpp"
  "${_parts_dir}/payloadkey.cpp"
  "${_parts_dir}/transfercipher.cpp"
  "${_parts_dir}/piecedigest.cpp"
  "${_parts_dir}/uploadparts.cpp"
  "${_parts_dir}/downloadparts.cpp"
  "${_parts_dir}/relay.cpp"
  "${_parts_dir}/relay_requests.cpp"
  "${_parts_dir}/relayexports.cpp"
)
target_link_libraries(serverlink_impl PUBLIC firewallzip coreclient platkern)

# Uploads and downloads of 64 MiB in 16 MiB parts, and libcurl moving the same bytes.
if(AGENT_BENCHMARKS)
  find_package(CURL REQUIRED)
  agent_benchmark(serverlink_transfer_bench
    SOURCES "${_parts_dir}/bench/transfer_bench.cpp"
    LIBS serverlink_impl mgmtpeerlib plattestkit CURL::libcurl)
endif()
