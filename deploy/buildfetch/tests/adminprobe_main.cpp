// Answers through its exit code whether IsUserAdmin() holds in the process that a test started
// with a token of its choosing: 10 yes, 20 no.
#include "deploy/buildfetch/prodmodule.h"

int main() { return buildfetch::product::IsUserAdmin() ? 10 : 20; }
