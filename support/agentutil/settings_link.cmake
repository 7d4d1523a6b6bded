# agentutil links tracelog, editioninfo and the registry helper registry.dll, and the platform
# areas and helper families its settings code uses. Only the exports are visible (each is marked
# with AGENTUTIL_API or CLIENTDB_API), and the static helper families stay inside the library, so
# no importer binds to an internal function through it.
target_link_libraries(agentutil PRIVATE
  tracelog editioninfo registry
  corehelpers platini platreg platkern platcrypto platsec platnetinfo)
set_target_properties(agentutil PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_options(agentutil PRIVATE -Wl,--exclude-libs,ALL)
# Without "unique" symbols (which the host's loader never unloads) FreeLibrary really unloads the
# library, as on the system the agent was written for: a process that loads it again starts with
# an empty root-folder cache.
target_compile_options(agentutil PRIVATE -fno-gnu-unique)
