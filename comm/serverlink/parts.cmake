# Files in parts: the work names, the file splitter and the single-file zip wrappers. They are part
# of the library's archive; the zip work is the agent core's zip routines.
set(_parts_dir "${CMAKE_CURRENT_LIST_DIR}")
target_sources(serverlink_impl PRIVATE
  "${_parts_dir}/tempname.cpp"
  "${_parts_dir}/splitfile.cpp"
  "${_parts_dir}/zipwrap.cpp"
)
target_link_libraries(serverlink_impl PUBLIC firewallzip platkern)
# The zip routines stay inside like the other helper families.
target_link_options(serverlink PRIVATE -Wl,--exclude-libs,libfirewallzip.a)

agent_test(serverlink_parts_tests
  SOURCES
    "${_parts_dir}/tests/splitfile_test.cpp"
    "${_parts_dir}/tests/zipwrap_test.cpp"
    "${_parts_dir}/tests/parts_fixture.cpp"
  LIBS serverlink_impl plattestkit)
