# Helpers shared by every folder. The build lays its outputs out as an installation does:
#   agent/   the deliverables and nothing else (*.dll, *.exe): the agent folder as installed
#   system/  the platform layer's libraries: the simulated machine's system libraries
#   tools/   the host tools (sysroot, mgmtpeer, httpproxy)
#   tests/   the test programs, with the modules and helper programs they load or start
#   bench/   the benchmarks
# CMake's own files, objects and static libraries stay in obj/, the build tree of the sources.

set(AGENT_BIN_DIR "${CMAKE_BINARY_DIR}/agent" CACHE INTERNAL "the agent folder of the build tree")
set(AGENT_SYSTEM_DIR "${CMAKE_BINARY_DIR}/system" CACHE INTERNAL "the platform layer's libraries")
set(AGENT_TOOLS_DIR "${CMAKE_BINARY_DIR}/tools" CACHE INTERNAL "the host tools")
set(AGENT_TEST_DIR "${CMAKE_BINARY_DIR}/tests" CACHE INTERNAL "where test programs land")
set(AGENT_BENCH_DIR "${CMAKE_BINARY_DIR}/bench" CACHE INTERNAL "where benchmarks land")
# Programs of the build tree that are not deliverables find the deliverables and the layer here.
set(AGENT_TEST_RPATH "${AGENT_BIN_DIR};${AGENT_SYSTEM_DIR}" CACHE INTERNAL "RPATH of tests and tools")

# A build tree made before this layout has CMake's files and the platform's libraries in the agent
# and tools folders; a stale library there would be loaded before the system folder's.
foreach(_agent_old_dir "${AGENT_BIN_DIR}" "${AGENT_TOOLS_DIR}")
  if(EXISTS "${_agent_old_dir}/CMakeFiles")
    file(REMOVE_RECURSE "${_agent_old_dir}")
  endif()
endforeach()

add_compile_options(-Wall -Wextra)
if(AGENT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The deliverables, for the test that holds each library's dynamic symbols against its list and the
# agent folder against the deliverables: "<target>|<exports file or ->" entries.
set_property(GLOBAL PROPERTY AGENT_DELIVERABLES "")

# <target>_impl: a deliverable's code as a static library, compiled with hidden visibility, so
# that only what its sources mark as exported can leave the deliverable. The deliverable is made
# of these objects; a test that reaches the internals links <target>_impl. The platform libraries
# and static helper families the code uses are linked to <target>_impl (PUBLIC), so that the
# deliverable and such tests both get them; other deliverables (tracelog, agentutil, ...) are
# linked to the deliverable itself, so that a test linking the impl brings the build's copy of
# another deliverable into its process only by naming it (many load theirs from a test machine).
function(_agent_impl target)
  add_library(${target}_impl STATIC ${ARGN})
  set_target_properties(${target}_impl PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target}_impl PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target}_impl PUBLIC platbase)
endfunction()

# The deliverable itself: its impl's objects (the archive then adds nothing, only its
# dependencies), in the agent folder, with its neighbours and the system folder on its RPATH.
# Symbols of the static libraries it links never leave it.
function(_agent_deliverable target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_impl>)
  target_link_libraries(${target} PRIVATE ${target}_impl)
  target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}")
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  set_target_properties(${target} PROPERTIES
    LINKER_LANGUAGE CXX
    LIBRARY_OUTPUT_DIRECTORY "${AGENT_BIN_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${AGENT_BIN_DIR}"
    BUILD_RPATH "$ORIGIN;$ORIGIN/../system"
    INSTALL_RPATH "$ORIGIN;$ORIGIN/../system")
endfunction()

# agent_dll(<target> EXPORTS <list file> <sources...>): a deliverable shared library named
# <target>.dll in the agent folder that exports exactly the symbols of its list file: one name a
# line (C++ members by their mangled names), "#" starts a comment line. The list becomes the
# library's linker version script; everything else is local.
function(agent_dll target)
  cmake_parse_arguments(D "" "EXPORTS" "" ${ARGN})
  if(NOT D_EXPORTS)
    message(FATAL_ERROR "agent_dll(${target}): name its export list (EXPORTS <file>)")
  endif()
  get_filename_component(list "${D_EXPORTS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT EXISTS "${list}")
    message(FATAL_ERROR "agent_dll(${target}): no export list ${list}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
  file(STRINGS "${list}" lines)
  set(names)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${list}: \"${line}\" is not a symbol name")
    endif()
    if(line IN_LIST names)
      message(FATAL_ERROR "${list}: ${line} is listed twice")
    endif()
    list(APPEND names "${line}")
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${list}: a library without exports")
  endif()
  list(JOIN names ";\n    " globals)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(GENERATE OUTPUT "${script}" CONTENT "{\n  global:\n    ${globals};\n  local: *;\n};\n")

  _agent_impl(${target} ${D_UNPARSED_ARGUMENTS})
  add_library(${target} SHARED)
  _agent_deliverable(${target})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME "${target}"
    LINK_DEPENDS "${script}")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${script}")
  set_property(GLOBAL APPEND PROPERTY AGENT_DELIVERABLES "${target}|${list}")
endfunction()

# agent_exe(<target> <sources...>): a deliverable program named <target>.exe in the agent folder,
# under the same policy (hidden visibility, <target>_impl for the tests).
function(agent_exe target)
  _agent_impl(${target} ${ARGN})
  add_executable(${target})
  _agent_deliverable(${target})
  set_target_properties(${target} PROPERTIES SUFFIX ".exe" OUTPUT_NAME "${target}")
  set_property(GLOBAL APPEND PROPERTY AGENT_DELIVERABLES "${target}|-")
endfunction()

# agent_platform_lib(<target> <sources...>): one shared library of the platform layer, in the
# system folder. The layer is shared (not static) so that the per-thread last error, the handle
# table and the mapped object table exist once per process, as they do on the system the agent
# was written for.
# Once loaded, a layer library stays for the life of the process (as the system's own libraries do):
# its process-wide tables are never destroyed, and objects and handles made by it may outlive the
# module that loaded it.
function(agent_platform_lib target)
  add_library(${target} SHARED ${ARGN})
  target_link_options(${target} PRIVATE -Wl,-z,nodelete)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${AGENT_SYSTEM_DIR}"
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
endfunction()

# agent_tool(<target> <sources...> [LIBS <targets...>]): a host tool with a plain name in the tools
# folder. Not part of the agent.
function(agent_tool target)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${target} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${T_LIBS})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${AGENT_TOOLS_DIR}"
    BUILD_RPATH "$ORIGIN/../system"
    INSTALL_RPATH "$ORIGIN/../system")
endfunction()

# agent_test_module(<target> [OUTPUT_NAME <name>] [FOLDER <sub-folder>] SOURCES <files...>
#                   [LIBS <targets...>])
# A module that tests load by name or path: <name>.dll (default <target>) in the tests folder, or
# in a sub-folder of it where it stands in for a deliverable of the same name.
function(agent_test_module target)
  if(NOT AGENT_TESTS)
    return()
  endif()
  cmake_parse_arguments(M "" "OUTPUT_NAME;FOLDER" "SOURCES;LIBS" ${ARGN})
  if(NOT M_OUTPUT_NAME)
    set(M_OUTPUT_NAME "${target}")
  endif()
  add_library(${target} SHARED ${M_SOURCES})
  target_link_libraries(${target} PRIVATE platbase ${M_LIBS})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME "${M_OUTPUT_NAME}"
    LIBRARY_OUTPUT_DIRECTORY "${AGENT_TEST_DIR}/${M_FOLDER}"
    BUILD_RPATH "${AGENT_TEST_RPATH}")
endfunction()

# _agent_host_program(<target> <output folder> SOURCES <files...> [LIBS ...] [DEPENDS ...]): a
# program of the build's own (test, helper, benchmark, fuzz target) that runs on the host against the
# agent folder and the platform's libraries.
function(_agent_host_program target folder)
  cmake_parse_arguments(H "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${target} ${H_SOURCES})
  target_link_libraries(${target} PRIVATE platbase ${H_LIBS})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${folder}"
    BUILD_RPATH "${AGENT_TEST_RPATH}")
  if(H_DEPENDS)
    add_dependencies(${target} ${H_DEPENDS})
  endif()
endfunction()

# agent_test_program(<target> SOURCES <files...> [LIBS <targets...>] [SUFFIX <suffix>])
# A helper program that tests start (a peer process, a writer of their own), in the tests folder.
function(agent_test_program target)
  if(NOT AGENT_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "SUFFIX" "SOURCES;LIBS" ${ARGN})
  _agent_host_program(${target} "${AGENT_TEST_DIR}" SOURCES ${P_SOURCES} LIBS ${P_LIBS})
  if(P_SUFFIX)
    set_target_properties(${target} PROPERTIES SUFFIX "${P_SUFFIX}")
  endif()
endfunction()

# agent_test(<target> SOURCES <files...> [LIBS <targets...>] [DEPENDS <targets...>] [PROPERTIES <name value...>])
# A GoogleTest program registered with CTest, declared in the tests/ folder beside the code it
# tests. A test that calls a deliverable's exports links the deliverable; one that reaches its
# internals links <deliverable>_impl (one that does both names the deliverable first, so that the
# exports bind to it). DEPENDS names modules and programs a test loads or starts at run time, so
# that they are built before the test runs. PROPERTIES adds CTest properties to each of its tests (a
# RESOURCE_LOCK for tests that hold fixed ports).
function(agent_test target)
  if(NOT AGENT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS;PROPERTIES" ${ARGN})
  _agent_host_program(${target} "${AGENT_TEST_DIR}" SOURCES ${T_SOURCES}
    LIBS ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main DEPENDS ${T_DEPENDS})
  include(GoogleTest)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY "${AGENT_TEST_DIR}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AGENT_BIN_DIR=${AGENT_BIN_DIR}" ${T_PROPERTIES})
endfunction()

# agent_benchmark(<target> SOURCES <files...> [LIBS <targets...>] [DEPENDS <targets...>])
function(agent_benchmark target)
  if(NOT AGENT_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  _agent_host_program(${target} "${AGENT_BENCH_DIR}" SOURCES ${B_SOURCES}
    LIBS ${B_LIBS} benchmark::benchmark DEPENDS ${B_DEPENDS})
endfunction()
