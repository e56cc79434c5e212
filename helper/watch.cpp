/*
 * Runs one thread that polls for wake-ups, kernel network news and, where built in, bus signals,
 * and asks the proxy for a tunnel when a check is due. Enough failures in a row, or a resume,
 * become a drop: post() stores the cause, disarms the watch and makes dropFd readable; the owner
 * takes the cause and arms again later. arm(), disarm() and post() bump a generation number under
 * the mutex, which makes the thread reset its schedule and voids a check begun earlier. News of
 * changes reaches the owner through changeFd, within a bound while disarmed.
 */
#include "watch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if QV_HAVE_SD_BUS
#include <systemd/sd-bus.h>
#endif

#include "sockets.h"

namespace qv {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The system bus at its fixed place: the helper runs as root and takes no
// address from an environment that the invoking user may have set.
constexpr char kSystemBus[] = "unix:path=/run/dbus/system_bus_socket";

// Splits after the bracket if there is one, otherwise at the last colon. In "[::1]:80" the bracket
// closes at index 4, so the host is the 3 characters from index 1, "::1", and the port starts at
// index 6.
bool splitAddress(const std::string& proxy, sockaddr_storage& ss, socklen_t& len) {
  std::string host, port;
  if (!proxy.empty() && proxy[0] == '[') {
    size_t close = proxy.find(']');
    if (close == std::string::npos || close + 1 >= proxy.size() || proxy[close + 1] != ':') return false;
    host = proxy.substr(1, close - 1);
    port = proxy.substr(close + 2);
  } else {
    size_t colon = proxy.rfind(':');
    if (colon == std::string::npos) return false;
    host = proxy.substr(0, colon);
    port = proxy.substr(colon + 1);
  }
  int portNum = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    portNum = portNum * 10 + (c - '0');
    // Tested after each digit, so a long run of digits is refused before portNum can overflow: it
    // is at most 65535 * 10 + 9 here.
    if (portNum > 65535) return false;
  }
  len = socketAddress(host, static_cast<uint16_t>(portNum), ss);
  return len != 0;
}

}  // namespace

// A sliding window: entries as old as the window fall out, and a refused event is not recorded, so
// refusals do not prolong the wait. With 3 per 60 s, events at 0, 10 and 20 s pass, one at 30 s is
// refused, and one at 60 s passes because the entry from 0 s has just expired.
bool RateLimit::take(Clock::time_point now) {
  std::erase_if(taken_, [&](Clock::time_point t) { return now - t >= bound_.window; });
  if (static_cast<int>(taken_.size()) >= bound_.count) return false;
  taken_.push_back(now);
  return true;
}

Error checkProxy(const std::string& proxy, const std::string& target, std::chrono::milliseconds timeout,
                 Cancellation* cancel) {
  // One deadline covers connecting, sending and reading together, so a proxy that answers in small
  // pieces gets no extra time.
  const auto deadline = Clock::now() + timeout;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!splitAddress(proxy, ss, len)) return Error("неверный адрес прокси " + proxy);
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket", errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  auto timedOut = [&] { return Error("прокси не ответил за " + std::to_string(timeout.count() / 1000) + " с"); };

  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return sysError("connect " + proxy, errno);
    int w = waitFor(fd, POLLOUT, deadline, cancel);
    if (w < 0) return canceledError();
    if (w == 0) return timedOut();
    // The socket also turns writable when connecting has failed; SO_ERROR tells the two outcomes
    // apart.
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr != 0) return sysError("connect " + proxy, soErr);
  }
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL makes a connection closed by the proxy an EPIPE error instead of a SIGPIPE,
    // which by default ends the process. A partial send continues from off.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      int w = waitFor(fd, POLLOUT, deadline, cancel);
      if (w < 0) return canceledError();
      if (w == 0) return timedOut();
      continue;
    }
    return sysError("send " + proxy, errno);
  }
  // Only the status line matters: "HTTP/1.x 200 ...".
  std::string answer;
  char buf[256];
  // An answer without a newline must not grow without end: reading stops once 1024 bytes are in. A
  // read adds up to 256 bytes, so at most 1279 are held.
  while (answer.find('\n') == std::string::npos && answer.size() < 1024) {
    int w = waitFor(fd, POLLIN, deadline, cancel);
    if (w < 0) return canceledError();
    if (w == 0) return timedOut();
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return sysError("recv " + proxy, errno);
    if (n == 0) return Error("прокси закрыл соединение без ответа");
    answer.append(buf, static_cast<size_t>(n));
  }
  std::string line = answer.substr(0, answer.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // In "HTTP/1.1 200 OK" index 7 is the minor version, which is not compared, and " 200 " fills 8
  // to 12. The next line accepts the same status with no reason phrase: "HTTP/1.1 200" is exactly
  // 12 long and has no space after the code.
  if (line.size() >= 12 && line.compare(0, 7, "HTTP/1.") == 0 && line.compare(8, 5, " 200 ") == 0) return Error();
  if (line.size() == 12 && line.compare(0, 7, "HTTP/1.") == 0 && line.compare(8, 4, " 200") == 0) return Error();
  // The proxy's text goes into a message for the user, so it is cut to 80 bytes and control
  // characters become question marks.
  std::string shown;
  for (char c : line.substr(0, 80)) shown += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  return Error("прокси ответил: " + shown);
}

struct PathWatch::State {
  std::string proxy, target;
  WatchSettings settings;
  std::function<void(const std::string&)> say;

  int stopFd = -1;    // wakes the thread: arm, disarm, end
  int dropFd = -1;    // readable while a drop waits
  int changeFd = -1;  // readable after a change or a resume
  Cancellation checkCancel;  // cuts a check short at the end

  std::mutex mu;
  bool armed = false;
  bool ending = false;
  uint64_t generation = 0;  // bumped by arm and disarm
  std::string drop;
  std::atomic<uint64_t> checks{0};
  std::thread thread;
  // Starts with the default settings; the constructor replaces it with the caller's bound before
  // the thread starts.
  RateLimit cuts{settings.cuts};  // under mu
  bool cutsSaid = false;          // under mu; until the next arm()

  static void signalFd(int fd) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }

  // The news of a change for a rebuild that may be waiting on changeFd:
  // while the path is rebuilt only within the bound on cuts.
  void announce() {
    bool allowed, tell = false;
    {
      std::lock_guard lock(mu);
      // While armed, take() is not called, so news then uses up nothing of the bound that a later
      // rebuild depends on.
      allowed = armed || cuts.take();
      if (!allowed && !cutsSaid) tell = cutsSaid = true;
    }
    // The lock is released by now, so a slow say() does not hold up arm() or disarm().
    if (allowed) signalFd(changeFd);
    if (tell)
      say("Quorvane: сеть меняется слишком часто; попытки восстановления больше не прерываются её изменениями");
  }
  // Reading an eventfd returns its whole count and resets it to zero, so several signals collapse
  // into one. The next read fails because the descriptors are nonblocking, which ends the loop.
  static void drain(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
  }

  int openNetlink() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // The kernel's news: only that something changed counts. Changes of the
  // tunnel's own links, their addresses and routes follow from the session's
  // own doing and would otherwise cost a check each.
  // Indexes the tunnel's links have had: a route of a link that is gone
  // already can no longer be named by its index.
  std::vector<int> ourIndexes;

  // Index 0, which stands for a route without an outgoing interface, and an index whose name
  // cannot be found count as not ours. Doubt therefore costs a check rather than hiding a change.
  bool ourIndex(int index) {
    if (index <= 0) return false;
    if (std::find(ourIndexes.begin(), ourIndexes.end(), index) != ourIndexes.end()) return true;
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(static_cast<unsigned>(index), name)) return false;
    bool ours = std::strcmp(name, "quorvane0") == 0 || std::strcmp(name, "quorvane-vpn") == 0;
    if (ours) ourIndexes.push_back(index);
    return ours;
  }

  // One message about anything but the tunnel's links is enough for true; message types not listed
  // here are passed over.
  bool meaningful(const char* data, size_t len) {
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK: {
          auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
          int attrLen = static_cast<int>(IFLA_PAYLOAD(h));
          bool ours = false;
          for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
            if (a->rta_type != IFLA_IFNAME) continue;
            const char* name = static_cast<const char*>(RTA_DATA(a));
            ours = std::strcmp(name, "quorvane0") == 0 || std::strcmp(name, "quorvane-vpn") == 0;
          }
          // Learned from the link's own news, deletion included, because address and route
          // messages carry just the index.
          if (ours && std::find(ourIndexes.begin(), ourIndexes.end(), info->ifi_index) == ourIndexes.end())
            ourIndexes.push_back(info->ifi_index);
          if (!ours) return true;
          break;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR: {
          auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
          if (!ourIndex(static_cast<int>(a->ifa_index))) return true;
          break;
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
          auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
          int attrLen = static_cast<int>(RTM_PAYLOAD(h));
          int oif = 0;
          for (auto* a = RTM_RTA(r); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen))
            if (a->rta_type == RTA_OIF) oif = *static_cast<const int*>(RTA_DATA(a));
          if (!ourIndex(oif)) return true;
          break;
        }
        default:
          break;
      }
    }
    return false;
  }

#if QV_HAVE_SD_BUS
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  sd_bus_slot* ownerSlot = nullptr;
  bool resumed = false;
  // The unique name that owns org.freedesktop.login1 now, as the bus says;
  // empty while nobody does.
  std::string logind;
  bool forgerySaid = false;

  // The bus delivers a signal addressed to this connection whatever its
  // matches say, and sd-bus cannot hold a unique sender against a
  // well-known name: the sender and the destination are checked here. Only
  // the bus itself sends as org.freedesktop.DBus, and only logind's
  // connection as its unique name.
  static bool fromBus(sd_bus_message* m, const char* sender) {
    const char* from = sd_bus_message_get_sender(m);
    return from && std::strcmp(from, sender) == 0 && !sd_bus_message_get_destination(m);
  }

  static int onOwner(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* s = static_cast<State*>(user);
    const char *name = nullptr, *before = nullptr, *now = nullptr;
    if (!fromBus(m, "org.freedesktop.DBus") || sd_bus_message_read(m, "sss", &name, &before, &now) < 0) return 0;
    // An empty new owner means logind has left the bus; onSleep() then rejects every sleep signal
    // until a new owner is announced.
    if (name && std::strcmp(name, "org.freedesktop.login1") == 0) s->logind = now ? now : "";
    return 0;
  }

  static int onSleep(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* s = static_cast<State*>(user);
    if (s->logind.empty() || !fromBus(m, s->logind.c_str())) {
      if (!s->forgerySaid) {
        s->forgerySaid = true;
        const char* from = sd_bus_message_get_sender(m);
        std::string shown;
        for (const char* c = from ? from : ""; *c && shown.size() < 64; ++c)
          shown += (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) > 0x7e) ? '?' : *c;
        s->say("Quorvane: сигнал выхода из сна не от logind отброшен (отправитель " +
               (shown.empty() ? std::string("неизвестен") : shown) + ")");
      }
      return 0;
    }
    int going = 0;
    if (sd_bus_message_read(m, "b", &going) < 0) return 0;
    // The signal carries true before sleep and false after waking. The flag is picked up by run()
    // once sd_bus_process() has returned, on the same thread, so it needs no lock.
    if (!going) s->resumed = true;
    return 0;
  }

  bool openBus() {
    const std::string address = settings.busAddress.empty() ? kSystemBus : settings.busAddress;
    if (sd_bus_new(&bus) < 0) return false;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      // The call returns null, so a later closeBus() does not release the bus a second time.
      bus = sd_bus_flush_close_unref(bus);
      return false;
    }
    // logind's owner is followed from before it is asked for, so that no
    // change of owner falls between the two.
    if (sd_bus_add_match(bus, &ownerSlot,
                         "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                         onOwner, this) < 0 ||
        sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", onSleep, this) < 0) {
      closeBus();
      return false;
    }
    // A bus without logind sends no such signal; the subscription stays, in
    // case logind starts later, but the periodic check is what serves now.
    (void)sd_bus_set_method_call_timeout(bus, 2'000'000);
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", nullptr, &reply, "s", "org.freedesktop.login1") >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0 && owner)
      logind = owner;
    // The owner string points into the reply, so it had to be copied into logind before this
    // release.
    sd_bus_message_unref(reply);
    if (logind.empty())
      say("Quorvane: logind не запущен; выход из сна заметит периодическая проверка");
    return true;
  }
  // Sets each pointer to null, so it may be called again: run() calls it at its end even if the
  // bus was lost earlier or did not open.
  void closeBus() {
    if (slot) slot = sd_bus_slot_unref(slot);
    if (ownerSlot) ownerSlot = sd_bus_slot_unref(ownerSlot);
    if (bus) bus = sd_bus_flush_close_unref(bus);
  }
#endif

  void run() {
    int nl = openNetlink();
    // Looked up after the netlink socket is open, so a tunnel link created after the lookup is
    // still announced there.
    for (const char* name : {"quorvane0", "quorvane-vpn"})
      if (unsigned i = if_nametoindex(name)) ourIndexes.push_back(static_cast<int>(i));
    if (nl < 0) say("Quorvane: изменения сети не отслеживаются (netlink недоступен); их заметит периодическая проверка");
    bool haveBus = false;
#if QV_HAVE_SD_BUS
    if (settings.resume) haveBus = openBus();
#endif
    if (settings.resume && !haveBus)
      say("Quorvane: выход из сна не отслеживается (нет системной шины или logind); его заметит периодическая "
          "проверка");

    int failures = 0;
    // Differs from the initial generation 0, so the first turn sets up the schedule too.
    uint64_t seen = ~uint64_t{0};
    RateLimit resumes(settings.resumes);
    Clock::time_point next = Clock::time_point::max();
    for (;;) {
      bool isArmed;
      {
        std::lock_guard lock(mu);
        if (ending) break;
        isArmed = armed;
        // The watch was armed, disarmed or dropped since the last turn: failures counted earlier
        // do not carry over, and the next check is either a full interval away or not due at all.
        if (generation != seen) {
          seen = generation;
          failures = 0;
          next = armed ? Clock::now() + settings.interval : Clock::time_point::max();
        }
      }
      std::vector<pollfd> fds;
      fds.push_back({stopFd, POLLIN, 0});
      if (nl >= 0) fds.push_back({nl, POLLIN, 0});
      int timeout = next == Clock::time_point::max() ? -1 : msLeft(next);
#if QV_HAVE_SD_BUS
      // The bus entry sits at index 2 with netlink and at 1 without it, so its place is
      // remembered.
      size_t busAt = fds.size();
      if (haveBus) {
        int events = sd_bus_get_events(bus);
        fds.push_back({sd_bus_get_fd(bus), static_cast<short>(events < 0 ? POLLIN : events), 0});
        // sd-bus gives an absolute monotonic time in microseconds. The remainder is rounded up, so
        // 1500 us becomes 2 ms and poll() does not wake just short of it; the cap of 60 s also
        // keeps the value within an int.
        uint64_t usec = 0;
        if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
          timespec now;
          clock_gettime(CLOCK_MONOTONIC, &now);
          uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
          int busMs = usec <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUs + 999) / 1000, 60'000));
          timeout = timeout < 0 ? busMs : std::min(timeout, busMs);
        }
      }
#endif
      int n = poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        // Keeps a lasting poll() error from turning the loop into a busy one.
        std::this_thread::sleep_for(100ms);
        continue;
      }
      // The owner changes the state before it signals, and the state is read again at the top of
      // the loop, so a change made after this drain wakes poll() once more.
      if (fds[0].revents) drain(stopFd);
      if (nl >= 0 && fds[1].revents) {
        char buf[8192];
        bool changed = false;
        ssize_t got;
        // Reads on until the socket is empty; otherwise poll() would return at once for the
        // leftovers.
        while ((got = recv(nl, buf, sizeof buf, 0)) > 0)
          changed = changed || meaningful(buf, static_cast<size_t>(got));
        if (got < 0 && errno == ENOBUFS) changed = true;  // news lost: something changed
        if (changed) {
          announce();
          // Taking the minimum keeps later news from pushing the check back. With a settle time of
          // 1000 ms, news at 0, 300 and 600 ms still leaves the check at 1000 ms.
          if (isArmed) next = std::min(next, Clock::now() + settings.settle);
        }
      }
#if QV_HAVE_SD_BUS
      if (haveBus) {
        // A bus timer that runs out during poll() sets no revents; the next turn then computes a
        // timeout of 0 and processes the bus through the second condition.
        if (fds[busAt].revents || timeout == 0) {
          int r;
          while ((r = sd_bus_process(bus, nullptr)) > 0) {
          }
          if (r < 0 && r != -EINTR) {
            closeBus();
            haveBus = false;
            say("Quorvane: системная шина закрылась; выход из сна заметит периодическая проверка");
          }
        }
        if (resumed) {
          resumed = false;
          // Comes before post(), which disarms the watch: after it this news would count against
          // the bound on cuts.
          announce();
          // A resume while disarmed does not reach take(), so it leaves the bound on resumes
          // untouched.
          if (isArmed && resumes.take()) {
            post("система вышла из сна", seen);
            continue;
          }
          if (isArmed) next = std::min(next, Clock::now() + settings.settle);
        }
      }
#endif
      if (!isArmed || Clock::now() < next) continue;
      ++checks;
      // The check runs without the lock, so the owner may arm or disarm meanwhile. This number
      // lets post() recognise a failure that belongs to an earlier generation.
      const uint64_t checked = seen;
      Error e = checkProxy(proxy, target, settings.timeout, &checkCancel);
      // The destructor cancelled the check, so its result says nothing about the path and must not
      // count as a failure.
      if (checkCancel.fired()) break;
      if (!e) {
        failures = 0;
        next = Clock::now() + settings.interval;
        continue;
      }
      // With the default of 2, the first failure gives 1 < 2 and a retry after 1 s; the second
      // gives 2 < 2, which is false, and falls through to post().
      if (++failures < settings.failures) {
        next = Clock::now() + settings.retry;
        continue;
      }
      post("прокси не отвечает через Yggdrasil: " + e.message(), checked);
    }
    if (nl >= 0) close(nl);
#if QV_HAVE_SD_BUS
    closeBus();
#endif
  }

  // A drop ends the watching until the next arm().
  // A check that began before a disarm or a new arm says nothing about the
  // path as it is now.
  void post(std::string cause, uint64_t checkedGeneration) {
    std::lock_guard lock(mu);
    if (!armed || generation != checkedGeneration) return;
    armed = false;
    // Makes run() clear its failure count and stop scheduling checks on its next turn.
    ++generation;
    drop = std::move(cause);
    // Signalled under the lock, so takeDrop(), arm() and disarm() find the cause and the readable
    // descriptor together or neither.
    signalFd(dropFd);
  }
};

PathWatch::PathWatch(std::string proxy, std::string target, WatchSettings settings,
                     std::function<void(const std::string&)> say)
    : s_(std::make_shared<State>()) {
  s_->proxy = std::move(proxy);
  s_->target = std::move(target);
  s_->settings = std::move(settings);
  s_->say = std::move(say);
  s_->cuts = RateLimit(s_->settings.cuts);
  s_->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s_->dropFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s_->changeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Starts last, since run() reads the fields above without the lock. The raw pointer stays valid
  // because the destructor joins the thread before s_ is released.
  s_->thread = std::thread([s = s_.get()] { s->run(); });
}

// The order matters: ending is set before the wake-up so the thread sees it, the cancellation cuts
// a running check short, and the descriptors are closed after the join because the thread uses
// them until then.
PathWatch::~PathWatch() {
  {
    std::lock_guard lock(s_->mu);
    s_->ending = true;
  }
  s_->checkCancel.cancel();
  State::signalFd(s_->stopFd);
  if (s_->thread.joinable()) s_->thread.join();
  for (int fd : {s_->stopFd, s_->dropFd, s_->changeFd})
    if (fd >= 0) close(fd);
}

// The count of recent cuts is kept, so rebuilds that follow closely share one bound; just the
// notice about exceeding it may be given again.
void PathWatch::arm() {
  std::lock_guard lock(s_->mu);
  s_->armed = true;
  s_->cutsSaid = false;
  ++s_->generation;
  State::drain(s_->dropFd);
  s_->drop.clear();
  State::signalFd(s_->stopFd);
}

// A check under way is not interrupted, but the new generation makes post() discard its failure.
// News already waiting on changeFd stays there.
void PathWatch::disarm() {
  std::lock_guard lock(s_->mu);
  s_->armed = false;
  ++s_->generation;
  State::drain(s_->dropFd);
  s_->drop.clear();
  State::signalFd(s_->stopFd);
}

int PathWatch::dropFd() const { return s_->dropFd; }

// Does not resume the watching: post() disarmed it, and checks start again with arm().
std::string PathWatch::takeDrop() {
  std::lock_guard lock(s_->mu);
  State::drain(s_->dropFd);
  return std::move(s_->drop);
}

int PathWatch::changeFd() const { return s_->changeFd; }
// Clears however many signals have piled up; the eventfd read is atomic, so the lock is not
// needed.
void PathWatch::clearChanges() { State::drain(s_->changeFd); }
uint64_t PathWatch::checks() const { return s_->checks.load(); }

}  // namespace qv
