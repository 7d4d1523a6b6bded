# The folders, settings files, start-up options, identity, proxy file and state settings of
# agentutil.dll (paths relative to this folder).
list(APPEND AGENTUTIL_SOURCES
  settings.cpp
  rootdir.cpp
  agentres.cpp
  logoptions.cpp
  startup.cpp
  builtin_keys.cpp
  cipher_keys.cpp
  blowfish_text.cpp
  identity.cpp
  cipher_text.cpp
  mac.cpp
  proxy_record.cpp
  proxyfile.cpp
  state_get.cpp
  state_set.cpp
  global_info.cpp
)
