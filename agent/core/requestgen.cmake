# The core's request generator: its own request batches run through agentreply's response generator
# and written by msgwriter. Included from this folder's CMakeLists.txt.
add_library(requestgen STATIC
  requestgen.cpp
  requestgen_json.cpp
)
set_target_properties(requestgen PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(requestgen PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(requestgen PUBLIC cspmsg msgwriter tracelog platbase)
