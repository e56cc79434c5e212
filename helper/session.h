// One VPN connection: brought up in order under the machine-wide lock, held,
// and undone in reverse order on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
// VPN. `requests`, when given, holds the client's requests (requests.h),
// which the session serves between its steps by its own table.
struct Profile;
class RequestQueue;
Error session(Cancellation& cancel, events& ev, const std::string& sessionDir, const Profile& profile,
              bool* blockLeft = nullptr, int heldLock = -1, RequestQueue* requests = nullptr);

// The pauses of a rebuild between two attempts that failed: they grow from
// the first to the longest and stay there, so that a path that stays broken
// for hours costs an attempt every half minute and no more.
struct RebuildSettings {
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{30'000};
  // The pause after `pause`.
  std::chrono::milliseconds next(std::chrono::milliseconds pause) const;
};

// Rebuilds a broken path inside the session until an attempt succeeds or
// the user disconnects (the cancellation's error). `attempt` makes one
// attempt and sets its argument when a change of the network cut it short;
// `changeFd`, readable after such a change, ends a pause early. During a
// pause `serve` is run whenever `requestFd` is readable (the client's
// requests), and the pause goes on.
Error rebuildPath(Cancellation& cancel, events& ev, const std::string& cause, int changeFd,
                  const std::function<Error(bool& changed)>& attempt, const RebuildSettings& settings = {},
                  int requestFd = -1, const std::function<void()>& serve = {});

}  // namespace qv
