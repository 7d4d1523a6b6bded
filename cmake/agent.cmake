# Helpers shared by every folder: deliverables carry their Windows file names and land in one
# folder (the agent folder as installed), so that a module loaded by name is found beside its loader.

set(AGENT_BIN_DIR "${CMAKE_BINARY_DIR}/agent" CACHE INTERNAL "the agent folder of the build tree")
set(AGENT_TEST_DIR "${CMAKE_BINARY_DIR}/tests" CACHE INTERNAL "where test programs land")

add_compile_options(-Wall -Wextra)
if(AGENT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(_agent_output target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${AGENT_BIN_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${AGENT_BIN_DIR}"
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
endfunction()

# agent_dll(<target> <sources...>): a shared library named <target>.dll in the agent folder. It links
# the platform's base; a target names the other platform libraries it uses (platkern, platreg, ...).
function(agent_dll target)
  add_library(${target} SHARED ${ARGN})
  _agent_output(${target})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME "${target}")
  target_link_libraries(${target} PRIVATE platbase)
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
endfunction()

# agent_exe(<target> <sources...>): a program named <target>.exe in the agent folder.
function(agent_exe target)
  add_executable(${target} ${ARGN})
  _agent_output(${target})
  set_target_properties(${target} PROPERTIES SUFFIX ".exe" OUTPUT_NAME "${target}")
  target_link_libraries(${target} PRIVATE platbase)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
endfunction()

# agent_platform_lib(<target> <sources...>): one shared library of the platform layer. The layer is
# shared (not static) so that the per-thread last error, the handle table and the mapped object table
# exist once per process, as they do on the system the agent was written for.
function(agent_platform_lib target)
  add_library(${target} SHARED ${ARGN})
  _agent_output(${target})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
endfunction()

# agent_test(<target> SOURCES <files...> [LIBS <targets...>] [DEPENDS <targets...>])
# A GoogleTest program registered with CTest. DEPENDS names modules a test loads by name at run
# time, so that they are built before the test runs.
function(agent_test target)
  if(NOT AGENT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE platbase ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${AGENT_TEST_DIR}"
    BUILD_RPATH "${AGENT_BIN_DIR}")
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY "${AGENT_TEST_DIR}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AGENT_BIN_DIR=${AGENT_BIN_DIR};AGENT_TEST_BIN_DIR=${AGENT_TEST_DIR}")
endfunction()

# agent_benchmark(<target> SOURCES <files...> [LIBS <targets...>] [DEPENDS <targets...>])
function(agent_benchmark target)
  if(NOT AGENT_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE platbase ${B_LIBS} benchmark::benchmark)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench"
    BUILD_RPATH "${AGENT_BIN_DIR}")
  if(B_DEPENDS)
    add_dependencies(${target} ${B_DEPENDS})
  endif()
endfunction()
