/*
 * Keeps the state of a public network's sign-in page, shared under one mutex, and drives it from
 * two sides. During an attempt, a look on its own thread checks for the page once peers have been
 * missing long enough, reports it and cancels the attempt's step. Afterwards a wait loop
 * multiplexes cancellation, network changes, client requests, a background check and a peer dial
 * until one of them ends it. The mutex guards only flags and times: events, nft calls and network
 * checks run with it released.
 */
#include "sign_in_session.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "block.h"
#include "direct_sites.h"
#include "profile.h"
#include "requests.h"

namespace qv {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kLookPeriod = 500ms;

// Rounds up, so 1200 ms reads as 2 and a window with a fraction of a second left is not shown as
// 0.
std::string seconds(std::chrono::milliseconds left) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(left).count());
}

}  // namespace

SignInPage::SignInPage(events& ev, SignInSettings settings, std::vector<std::string> nameservers,
                       std::string blockNft, const std::vector<std::string>& peers)
    : ev_(ev),
      settings_(std::move(settings)),
      learnt_(std::move(nameservers)),
      nft_(std::move(blockNft)),
      peers_(tcpPeers(peers)) {}

bool SignInPage::peersAnswer(Cancellation& cancel) const {
  if (peers_.empty()) return false;
  // The nameservers are learnt (resolvectl, maybe) only for peers by name:
  // the dial comes every two seconds.
  const bool names = std::any_of(peers_.begin(), peers_.end(), [](const PeerAddress& p) {
    // inet_pton returns 1 only for a valid literal, so a host that is neither IPv4 nor IPv6 counts
    // as a name, and one such host is enough to need the nameservers. 16 bytes hold the larger,
    // IPv6 form.
    unsigned char buf[16];
    return inet_pton(AF_INET, p.host.c_str(), buf) != 1 && inet_pton(AF_INET6, p.host.c_str(), buf) != 1;
  });
  return peerAnswers(cancel, peers_, names ? nameservers() : std::vector<std::string>{}, settings_.dnsPort,
                     settings_.peerDialTimeout);
}

std::vector<std::string> SignInPage::nameservers() const {
  // Learnt afresh: a laptop that moved to another network has other ones.
  // While the session's own resolver file is in place of the machine's,
  // none of its servers is usable, and those of the start serve.
  std::vector<std::string> now = systemDnsServers();
  return now.empty() ? learnt_ : now;
}

std::chrono::milliseconds SignInPage::untilCheck() const {
  std::lock_guard lock(mu_);
  if (!checked_) return std::chrono::milliseconds{0};
  // Rounded up so that a check cannot start early: with 0.4 ms to go this gives 1 ms, not the zero
  // that means "now". An interval already past is negative and is raised to zero.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(lastCheck_ + settings_.interval - Clock::now());
  return std::max(left, std::chrono::milliseconds{0});
}

SignInResult SignInPage::check(Cancellation& cancel) {
  {
    // Stamped before the request goes out, so the interval runs from start to start and a slow
    // check does not lengthen it. The lock is dropped before the check, which may block, so other
    // threads can still read the state.
    std::lock_guard lock(mu_);
    checked_ = true;
    lastCheck_ = Clock::now();
  }
  return checkSignIn(cancel, settings_, nameservers());
}

void SignInPage::saw(const SignInResult& r) {
  {
    std::lock_guard lock(mu_);
    if (seen_) return;
    seen_ = true;
  }
  const std::string named = r.page.empty() ? std::string(kSignInUnnamed) : r.page;
  ev_.send("log", "Quorvane: сеть просит войти (" + r.detail + "): " + named);
  // The text falls back to a placeholder, but the "page" field carries the address as it is, empty
  // when there is none.
  ev_.send("signin", "Эта сеть Wi-Fi просит войти через браузер: " + named, nlohmann::json{{"page", r.page}});
}

bool SignInPage::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void SignInPage::over(const std::string& why) {
  // Comes before the test of seen_, so an open window is closed in any case and the client hears
  // of its closing before "signin_over".
  closeWindow(why);
  {
    std::lock_guard lock(mu_);
    if (!seen_) return;
    seen_ = false;
  }
  ev_.send("log", "Quorvane: страница входа больше не мешает: " + why);
  ev_.send("signin_over", why);
}

void SignInPage::openWindow(const Request& r) {
  if (!seen()) {
    const std::string why = "страница входа в сеть не обнаружена: окно для входа не открыто";
    ev_.send("log", "Quorvane: запрос окна для входа отклонён: страница входа в сеть не обнаружена");
    reply(ev_, r.name, false, why);
    return;
  }
  if (nft_.empty()) {
    reply(ev_, r.name, false, "блокировка интернета без VPN не включена: окно для входа не нужно");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (open_) {
      // A second press extends nothing: the window keeps its end.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(openUntil_ - Clock::now());
      reply(ev_, r.name, true, "окно для входа в сеть уже открыто: осталось " + seconds(left) + " с",
            nlohmann::json{{"seconds", std::chrono::ceil<std::chrono::seconds>(left).count()}});
      return;
    }
  }
  const std::vector<std::string> servers = nameservers();
  // open_ is set after this succeeds, so a failure leaves the window closed in the state and a
  // later request tries again.
  if (Error e = openSignIn(nft_, servers, settings_.opening)) {
    ev_.send("log", "Quorvane: " + e.message());
    reply(ev_, r.name, false, e.message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_ = true;
    // Counted from after openSignIn returned, so that this end does not come before the kernel's
    // own.
    openUntil_ = Clock::now() + settings_.opening;
  }
  std::string dns;
  for (const std::string& s : servers) dns += (dns.empty() ? "" : ", ") + s;
  const std::string length = std::to_string(settings_.opening.count());
  ev_.send("log", "Quorvane: окно для входа в сеть открыто на " + length + " с: TCP к портам 80 и 443, DNS к " +
                      (dns.empty() ? std::string("(DNS-серверы сети не известны)") : dns));
  const nlohmann::json left{{"seconds", settings_.opening.count()}};
  ev_.send("opening", "окно для входа в сеть открыто на " + length + " с", left);
  reply(ev_, r.name, true, "окно для входа в сеть открыто на " + length + " с", left);
}

void SignInPage::closeWindow(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
    // Cleared before the nft call, so a repeated close returns early and reports nothing twice.
    open_ = false;
  }
  Error e = closeSignIn(nft_);
  if (why.empty()) return;
  if (e) ev_.send("log", "Quorvane: " + e.message());
  ev_.send("log", "Quorvane: окно для входа в сеть закрыто: " + why);
  ev_.send("opening", "окно для входа в сеть закрыто: " + why, nlohmann::json{{"seconds", 0}});
}

std::chrono::milliseconds SignInPage::expire() {
  std::chrono::milliseconds left{-1};
  {
    std::lock_guard lock(mu_);
    if (!open_) return left;
    left = std::chrono::ceil<std::chrono::milliseconds>(openUntil_ - Clock::now());
  }
  // The kernel has dropped the elements by now; the client learns it here.
  if (left.count() <= 0) {
    // Called with the lock released: closeWindow takes mu_ itself, and std::mutex is not
    // recursive.
    closeWindow("время вышло");
    return std::chrono::milliseconds{-1};
  }
  return left;
}

// When the step fires, for whatever reason, stop_ fires too and wakes the thread. The thread
// starts in the body, once the members it uses are built.
SignInLook::SignInLook(SignInPage& page, pid_t yggdrasil, Cancellation& step)
    : page_(page), step_(step), fromStep_(step.onFire([this] { stop_.cancel(); })) {
  thread_ = std::thread([this, yggdrasil] { run(yggdrasil); });
}

// Fires stop_ and not the step, so a round that ended by itself is not marked as cancelled. The
// join keeps the thread from outliving page_ and step_.
SignInLook::~SignInLook() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void SignInLook::run(pid_t yggdrasil) {
  // The start of the round counts as a connection: the grace runs from it,
  // so that the peers are given their time before anybody is asked.
  Clock::time_point lastPeer = Clock::now();
  while (!stop_.waitFor(kLookPeriod)) {
    if (holdsPeerConnection(yggdrasil)) {
      lastPeer = Clock::now();
      continue;
    }
    // Both must hold: no peer for the whole grace, and the interval since the last check over,
    // whichever thread made that check.
    if (Clock::now() - lastPeer < page_.settings().peerGrace || page_.untilCheck().count() > 0) continue;
    SignInResult r = page_.check(stop_);
    if (r.answer != SignInAnswer::Page) continue;
    page_.saw(r);
    // Set before the step is cancelled, so that code woken by the cancellation already finds saw()
    // true.
    saw_ = true;
    step_.cancel();
    return;
  }
}

namespace {

// One check on a thread of its own, so that the wait goes on serving the
// client meanwhile; readable when its result is in.
struct BackgroundCheck {
  Cancellation cancel;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  SignInResult result;
  std::thread thread;

  explicit BackgroundCheck(SignInPage& page) {
    thread = std::thread([this, &page] {
      result = page.check(cancel);
      uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  }
  // Cancelling first keeps the join from waiting out a slow check; joining before the close keeps
  // the thread from writing to a closed descriptor.
  ~BackgroundCheck() {
    cancel.cancel();
    if (thread.joinable()) thread.join();
    if (fd >= 0) (void)close(fd);
  }
};

// The peers dialled on a thread of their own, readable once one that could
// not be reached answers. A peer that answers from the start says nothing:
// that network let it through before any sign-in.
struct PeerDial {
  Cancellation cancel;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread thread;

  explicit PeerDial(SignInPage& page) {
    thread = std::thread([this, &page] {
      bool unreachable = false;
      do {
        const bool up = page.peersAnswer(cancel);
        // A dial cut short by the cancellation says nothing about the peers, so its answer is
        // dropped.
        if (cancel.fired()) return;
        if (!up) {
          // Results false, false, true signal at the second change; true, true, true never do.
          // Without TCP peers each dial is false, so the thread just runs until cancelled.
          unreachable = true;
        } else if (unreachable) {
          uint64_t one = 1;
          (void)!write(fd, &one, sizeof one);
          return;
        }
      } while (!cancel.waitFor(page.settings().peerDialPeriod));
    });
  }
  ~PeerDial() {
    cancel.cancel();
    if (thread.joinable()) thread.join();
    if (fd >= 0) (void)close(fd);
  }
};

}  // namespace

SignInEnd waitForSignIn(SignInPage& page, Cancellation& cancel, int changeFd, int requestFd,
                        const std::function<void()>& serve) {
  std::unique_ptr<BackgroundCheck> checking;
  PeerDial dial(page);
  // Declared last, so it is destroyed first on each return: the running check is joined, then the
  // window is closed silently. After over() the window is already closed and that call does
  // nothing.
  struct Closer {
    SignInPage& page;
    std::unique_ptr<BackgroundCheck>& checking;
    ~Closer() {
      checking.reset();
      page.closeWindow("");
    }
  } closer{page, checking};
  for (;;) {
    const std::chrono::milliseconds windowLeft = page.expire();
    const std::chrono::milliseconds untilCheck = page.untilCheck();
    // The test of `checking` is needed because untilCheck() stays zero until the new thread has
    // stamped its start, and is zero again if a check outlasts the interval.
    if (!checking && untilCheck.count() == 0) checking = std::make_unique<BackgroundCheck>(page);
    std::chrono::milliseconds wait = checking ? std::chrono::milliseconds{-1} : untilCheck;
    // -1 means no time limit, so it must not win as the smaller number. With a check running and
    // 700 ms of window left the wait is 700 ms; with 300 ms until the next check it is 300 ms.
    if (windowLeft.count() >= 0 && (wait.count() < 0 || windowLeft < wait)) wait = windowLeft;
    // The position here is the case number below, so the two must change together.
    std::array fds{cancel.fd(), changeFd, requestFd, checking ? checking->fd : -1, dial.fd};
    switch (waitReadable(fds, wait)) {
      case 0:
        return SignInEnd::Cancelled;
      case 1:
        page.over("сеть изменилась");
        return SignInEnd::Changed;
      case 2:
        if (serve) serve();
        break;
      case 3: {
        // Taken before the reset destroys its owner; the thread wrote it before making the
        // descriptor readable.
        SignInResult r = std::move(checking->result);
        checking.reset();
        if (r.answer == SignInAnswer::Online) {
          page.over("вход в сеть выполнен");
          return SignInEnd::SignedIn;
        }
        break;
      }
      case 4:
        page.over("сеть снова пропускает к пирам Yggdrasil");
        return SignInEnd::SignedIn;
      // Time ran out: the next pass closes the expired window or starts the check that is due.
      default:
        break;
    }
  }
}

}  // namespace qv
