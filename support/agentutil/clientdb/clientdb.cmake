# The database wrapper, a static library of its own because the report, console and asset
# databases of other deliverables use the same classes, and the client database of agentutil.
add_library(cppsqlite3 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/binarycodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cppsqlite3_exception.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cppsqlite3_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cppsqlite3_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cppsqlite3_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cppsqlite3_statement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dbbinaryfield.cpp
)
set_target_properties(cppsqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(cppsqlite3 PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(cppsqlite3 PUBLIC platbase SQLite::SQLite3)

# agentutil's half that lives here: the client database exports and the group identity,
# persistent information, upgrade result, master key and server address exports.
list(APPEND AGENTUTIL_SOURCES
  clientdb/rpservdb.cpp
  clientdb/dbkeeper.cpp
  clientdb/dbfunc.cpp
  clientdb/groupinfo.cpp
  clientdb/upgradeinfo.cpp
  clientdb/avdata.cpp
  clientdb/masterkey.cpp
  clientdb/serverurl.cpp
)
