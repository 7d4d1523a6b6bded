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
