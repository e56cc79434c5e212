// Interim session: refuses an invalid profile and otherwise holds until the
// cancellation fires, so that the run sequence can be exercised end to end
// before the real session (lock, configuration, firewall, children, DNS)
// takes its place.
#include "session.h"

#include "profile.h"

namespace qv {

Error session(Cancellation& cancel, events& ev, const std::string& sessionDir,
              const std::string& host, int64_t port, const std::vector<std::string>& peers,
              const std::string& privateKey) {
  (void)ev;
  (void)sessionDir;
  if (Error err = validate(Profile{host, port, peers, privateKey})) return err;
  cancel.wait();
  return Error();
}

}  // namespace qv
