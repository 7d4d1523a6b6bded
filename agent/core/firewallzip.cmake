# The firewall exceptions and the zip archive routines of the agent core: one static library,
# position-independent like the other helper families, over the platform's firewall and minizip.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
find_package(ZLIB REQUIRED)

add_library(firewallzip STATIC
  firewall.cpp
  zipfiles.cpp
  zipwriter.cpp
  zipextract.cpp
  ziplog.cpp
)
set_target_properties(firewallzip PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(firewallzip PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(firewallzip PUBLIC corehelpers platbase platfw PkgConfig::MINIZIP ZLIB::ZLIB)
