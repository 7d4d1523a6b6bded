// agentsvc.exe: installs, starts, stops and removes the agent's service, and is that service.
#pragma once

#define SERVICE_BASE_NAME "Vuzori Dirad"

// The program's entry: "-install", "-uninstall", "-start", "-stop", "-restart" (any case) as the
// first argument carry out a command; anything else runs the service. The exit code is 0 after a
// command that succeeded and after a clean service run, else the failure's code (8 bits).
int AgentSvcMain(int argc, char** argv);
