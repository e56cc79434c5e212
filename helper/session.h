// One VPN connection: brought up in order under the machine-wide lock, held,
// and undone in reverse order on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cancel.h"
#include "channel.h"
#include "error.h"
#include "profile.h"

namespace qv {

// The machine-wide lock that one session holds from its start to the end of
// its teardown. Recovery takes it too, so that no session starts while the
// system is being put back.
extern const char kSessionLockPath[];

// No error when the session ended because the cancellation fired during the
// grace wait, while connected or while the path was being rebuilt; every
// other end is an error. Returns only after the teardown has finished.
// `blockLeft`, when given, tells whether the block table stays behind.
// `heldLock` is the lock when the caller took it already (takeSessionLock),
// so that the session directory is made under it; it stays the caller's to
// release. -1: the session takes and releases the lock itself.
Error session(Cancellation& cancel, events& ev, const std::string& sessionDir,
              const std::string& host, int64_t port, const std::vector<std::string>& peers,
              const std::string& privateKey, const Options& options = {}, bool* blockLeft = nullptr,
              int heldLock = -1);

// Opens the lock file and takes the lock, exclusive and without waiting; on
// success `fd` holds it until it is closed. Refuses with "другое подключение
// Quorvane уже работает" while another session holds it.
Error takeSessionLock(int& fd);

// The same for a whole decoded profile, with the sites that go around the
// VPN.
struct Profile;
Error session(Cancellation& cancel, events& ev, const std::string& sessionDir, const Profile& profile,
              bool* blockLeft = nullptr, int heldLock = -1);

}  // namespace qv
