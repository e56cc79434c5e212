// How fast a child's output reaches the client as "log" events: a child
// prints 1,000,000 short lines, and a peer thread reads the other end of the
// control socket and checks that every line arrived whole and in order.
// Prints the throughput and the helper's CPU time per line beside the goals;
// never fails because the machine is slow.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "command.h"
#include "process.h"

namespace {

constexpr long kLines = 1000000;

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct peerResult {
  long lines = 0;
  bool ordered = true;
  double cpu = 0;
  std::chrono::steady_clock::time_point lastAt;
};

// Reads event lines until kLines have arrived or the stream ends.
void readPeer(int fd, peerResult& r) {
  std::string pending;
  std::vector<char> buf(1 << 16);
  char want[64];
  while (r.lines < kLines) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t begin = 0, lf;
    while ((lf = pending.find('\n', begin)) != std::string::npos) {
      int len = std::snprintf(want, sizeof want, "{\"text\":\"%ld\",\"type\":\"log\"}", r.lines + 1);
      if (static_cast<size_t>(len) != lf - begin || std::memcmp(pending.data() + begin, want, len) != 0)
        r.ordered = false;
      ++r.lines;
      begin = lf + 1;
    }
    pending.erase(0, begin);
  }
  r.lastAt = std::chrono::steady_clock::now();
  r.cpu = cpuSeconds(RUSAGE_THREAD);
}

}  // namespace

int main() {
  std::string seq = qv::lookPath("seq");
  if (seq.empty()) {
    std::fprintf(stderr, "log_throughput: seq not found\n");
    return 1;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  qv::events ev(fds[0]);
  qv::Cancellation cancel;
  peerResult peer;
  std::thread reader([&] { readPeer(fds[1], peer); });

  double cpu0 = cpuSeconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  qv::Started s = qv::start(cancel, ev, seq, {"1", std::to_string(kLines)});
  if (s.err) {
    std::fprintf(stderr, "log_throughput: %s\n", s.err.text().c_str());
    return 1;
  }
  reader.join();
  double cpu = cpuSeconds(RUSAGE_SELF) - cpu0 - peer.cpu;
  qv::stop(s.c);

  double secs = std::chrono::duration<double>(peer.lastAt - t0).count();
  if (peer.lines != kLines || !peer.ordered) {
    std::fprintf(stderr, "log_throughput: %ld of %ld lines arrived%s\n", peer.lines, kLines,
                 peer.ordered ? "" : ", some damaged or out of order");
    return 1;
  }
  std::printf("BENCH log_lines_per_second %.0f lines/s >=200000\n", static_cast<double>(kLines) / secs);
  std::printf("BENCH log_helper_cpu_per_line %.2f us/line <=5\n", cpu * 1e6 / static_cast<double>(kLines));
  return 0;
}
