/*
 * Checks whose block tables are present and removes them if they are the helper's own, holding the
 * session lock throughout; each refusal becomes an error.
 */
#include "unblock.h"

#include <unistd.h>

#include "block.h"
#include "command.h"
#include "session.h"

namespace qv {

Error unblock(const std::function<void(const std::string&)>& say, std::string nft) {
  // A running session owns its block and lifts it when the user
  // disconnects; the lock also keeps a session from starting meanwhile.
  int lock = -1;
  if (Error e = takeSessionLock(lock))
    return Error("подключение Quorvane работает; блокировку снимает отключение");
  // Closes the lock on every return below, so no session can take it between the inspection and
  // the removal.
  struct Unlock {
    int fd;
    ~Unlock() { (void)close(fd); }
  } unlock{lock};

  if (nft.empty()) nft = lookPath("nft");
  // Without the nft tool the block counts as absent: that is success, not an error.
  if (nft.empty()) {
    say("блокировки интернета без VPN нет");
    return Error();
  }
  BlockCheck c = inspectBlock(nft);
  switch (c.state) {
    case BlockState::Absent:
      say("блокировки интернета без VPN нет");
      return Error();
    case BlockState::Foreign:
      return Error("таблица " + c.foreign + " quorvane_block установлена не Quorvane и оставлена; посмотрите её: "
                   "nft list table " + c.foreign + " quorvane_block");
    case BlockState::Unknown:
      return Error("таблицы inet и bridge quorvane_block не удалось сверить: " + c.err.message(), c.err);
    case BlockState::Own:
      break;
  }
  if (Error e = removeBlock(nft)) return e;
  say("блокировка интернета без VPN снята");
  return Error();
}

}  // namespace qv
