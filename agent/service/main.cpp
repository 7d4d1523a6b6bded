#include "agent/service/agentsvc.h"

int main(int argc, char** argv) { return AgentSvcMain(argc, argv); }
