#include "router_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {

// The router runs on the document under its usual name; a rename puts the
// checked one there in one step, so that a rebuild that starts sing-box
// again at any moment finds a whole document that the router accepted.
Error rename(const SessionFiles& f) {
  if (renameat(f.dirFd, f.nextName.c_str(), f.dirFd, f.name.c_str()) != 0)
    return sysError("rename " + f.dir + "/" + f.nextName, errno);
  return {};
}

void discard(const SessionFiles& f) { (void)unlinkat(f.dirFd, f.nextName.c_str(), 0); }

// Starts a router on the document now in place and waits until it carries
// traffic; on failure nothing of it runs any more.
Error startRouter(std::shared_ptr<child>& running, const RouterSteps& steps) {
  Started s = steps.start();
  if (s.err) return s.err;
  running = s.c;
  Error e = steps.ready(*running);
  if (!e && steps.redirect) e = steps.redirect();
  if (e) steps.stop(running);
  return e;
}

}  // namespace

Error swapRouter(std::shared_ptr<child>& running, const SessionFiles& files, const docObject& current,
                 const docObject& next, const RouterSteps& steps) {
  WrittenConfig w = writeConfig(files.dirFd, files.dir, files.nextName, next);
  if (w.err) {
    discard(files);
    return w.err;
  }
  if (Error e = steps.check(w.path)) {
    discard(files);
    return Error("sing-box не принял новые настройки: " + e.message(), e);
  }
  if (Error e = rename(files)) {
    discard(files);
    return e;
  }
  // Between the old router's end and the new one's routing rules nothing
  // steers traffic into the tunnel.
  struct Held {
    std::function<void()> release;
    ~Held() {
      if (release) release();
    }
  } held{steps.hold ? steps.hold() : std::function<void()>()};
  steps.stop(running);
  Error failed = startRouter(running, steps);
  if (!failed) return {};

  // The old document worked a moment ago: the connection goes on with it.
  Error back = writeConfig(files.dirFd, files.dir, files.nextName, current).err;
  if (!back) back = rename(files);
  if (!back) back = startRouter(running, steps);
  if (back) {
    discard(files);
    // No router runs any more: the session takes it for one that ended and
    // rebuilds the path or ends, as for any other end of the router.
    if (running) running->done.put(back);
    return Error("новые настройки не заработали: " + failed.message() +
                     "; прежние тоже: " + back.message(),
                 failed);
  }
  return Error("новые настройки не заработали, остались прежние: " + failed.message(), failed);
}

}  // namespace qv
