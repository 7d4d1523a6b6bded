# The fuzzing configuration (AGENT_FUZZ): the whole tree built with clang, every library instrumented
# for libFuzzer's coverage and checked by AddressSanitizer and UndefinedBehaviorSanitizer, plus one
# fuzz target per parser of outside input in a fuzz/ folder beside the parser. The targets link the
# real libraries of this same build. scripts/fuzz.sh configures, builds and runs them all.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "AGENT_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(AGENT_SANITIZE)
  message(FATAL_ERROR "AGENT_FUZZ brings its own sanitizers: leave AGENT_SANITIZE off")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

set(AGENT_FUZZ_DIR "${CMAKE_BINARY_DIR}/fuzz" CACHE INTERNAL "where fuzz targets land")
set_property(GLOBAL PROPERTY AGENT_FUZZ_TARGETS "")
add_custom_target(fuzzers)

# agent_fuzzer(<target> SOURCES <files...> [LIBS <targets...>] [DEPENDS <targets...>] CORPUS <folder>
#              [MAX_LEN <bytes>])
# A libFuzzer program in build/<config>/fuzz. Its committed seed corpus (only read by the runs) and
# the longest input worth trying (default 4096 bytes) go to fuzz/targets.txt for the run script.
function(agent_fuzzer target)
  cmake_parse_arguments(F "" "CORPUS;MAX_LEN" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  _agent_host_program(${target} "${AGENT_FUZZ_DIR}" SOURCES ${F_SOURCES} LIBS fuzzkit ${F_LIBS} DEPENDS ${F_DEPENDS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${target})
  get_filename_component(corpus "${F_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY AGENT_FUZZ_TARGETS "${target} ${F_MAX_LEN} ${corpus}")
endfunction()

# The fuzz folders, added once every library exists.
macro(agent_add_fuzzers)
  foreach(dir
      platform/testing/fuzz
      platform/base/fuzz
      platform/profile/fuzz
      support/editioninfo/fuzz
      support/srvinfo/fuzz
      agent/core/fuzz
      comm/messages/msgreader/fuzz
      comm/messages/msgchannel/fuzz
      comm/serverlink/fuzz
      deploy/libs/webfetch/fuzz
      deploy/libs/webconnect/fuzz
      deploy/buildfetch/fuzz)
    add_subdirectory(${dir} "${CMAKE_BINARY_DIR}/obj/fuzz/${dir}")
  endforeach()
  get_property(_agent_fuzz_targets GLOBAL PROPERTY AGENT_FUZZ_TARGETS)
  list(JOIN _agent_fuzz_targets "\n" _agent_fuzz_lines)
  file(WRITE "${AGENT_FUZZ_DIR}/targets.txt" "${_agent_fuzz_lines}\n")
endmacro()
