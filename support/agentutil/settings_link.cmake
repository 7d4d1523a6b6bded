# agentutil links tracelog, editioninfo and the registry helper registry.dll, and the platform
# areas and helper families its settings code uses. Only the exports of its list are visible (each
# is marked with AGENTUTIL_API or CLIENTDB_API in the code), so no importer binds to an internal
# function through it.
target_link_libraries(agentutil PRIVATE tracelog editioninfo registry)
target_link_libraries(agentutil_impl PUBLIC corehelpers platini platreg platkern platcrypto platsec platnetinfo)
# Without "unique" symbols (which the host's loader never unloads) FreeLibrary really unloads the
# library, as on the system the agent was written for: a process that loads it again starts with
# an empty root-folder cache. Clang makes no such symbols and has no such option.
target_compile_options(agentutil_impl PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
