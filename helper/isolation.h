// What the helper does to itself before it changes anything: it leaves the
// terminal session of whoever started it, keeps the node key out of core
// dumps and debuggers, and replaces resource limits inherited from the
// invoking user by its own.
#pragma once

#include "error.h"

namespace qv {

// Fails only when the process could not be made undumpable or its core
// limit could not be lowered; the other steps are best effort.
Error isolateHelper();

}  // namespace qv
