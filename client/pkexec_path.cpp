// The build's own pkexec path, kept in a file of its own: a test program
// that defines pkexecBuildPath itself links instead of this one.
#include "system_pkexec.h"

const char pkexecBuildPath[] = QUORVANE_PKEXEC;
