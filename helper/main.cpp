// quorvane-helper: one VPN connection for the desktop client, run as root
// through pkexec. The outcome is the exit status and, on failure, one line
// on standard error, which pkexec passes on to the client's connection log.
#include "run.h"

int main(int argc, char** argv) { return qv::runProgram(argc, argv); }
