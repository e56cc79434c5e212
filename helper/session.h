// One VPN connection: brought up in order under the machine-wide lock, held,
// and undone in reverse order on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cancel.h"
#include "channel.h"
#include "error.h"

namespace qv {

// The machine-wide lock that one session holds from its start to the end of
// its teardown. Recovery takes it too, so that no session starts while the
// system is being put back.
extern const char kSessionLockPath[];

// No error when the session ended because the cancellation fired during the
// grace wait or while connected; every other end is an error. Returns only
// after the teardown has finished.
Error session(Cancellation& cancel, events& ev, const std::string& sessionDir,
              const std::string& host, int64_t port, const std::vector<std::string>& peers,
              const std::string& privateKey);
// The same for a whole decoded profile, with the sites that go around the
// VPN.
struct Profile;
Error session(Cancellation& cancel, events& ev, const std::string& sessionDir, const Profile& profile);

}  // namespace qv
