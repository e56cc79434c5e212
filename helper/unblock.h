// The helper's one small action besides a connection: lifting the block
// that an ended session left behind (quorvane-helper --unblock). It runs
// under the helper's own polkit action, which members of the group
// quorvane may use without an administrator's password, so it does nothing
// else: it removes only the block's tables, only when they are exactly the
// helper's own, and only while no session holds the session lock.
#pragma once

#include <functional>
#include <string>

#include "error.h"

namespace qv {

// Lifts the block. `say` gets one line for what was done; the error says
// what stays. `nft` empty: found on the fixed search path.
Error unblock(const std::function<void(const std::string&)>& say, std::string nft = {});

}  // namespace qv
