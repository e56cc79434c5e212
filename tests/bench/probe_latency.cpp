// Benchmark: how long a usable egress probe takes through a local tinyproxy
// and the TLS exit-check stand-in, next to curl making the same request
// through the same proxy in the same run. Prints one line per figure:
//   BENCH name value unit goal
// and never fails on timing. Re-executes itself inside tests/sandbox/sandbox,
// because it maps the service's host name in /etc/hosts and adds a throw-away
// CA to the system trust store.
#include <unistd.h>

#include <algorithm>
#include <future>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "probe.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace qv::testing;

namespace {

constexpr int kRuns = 15;
constexpr int kProxyPort = 1080;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Runs curl once; its own total time in milliseconds, or a negative value.
double curlOnce(const std::string& url, const std::string& proxy, const std::string& out) {
  std::string cmd = "curl -sS -o /dev/null -w '%{time_total}' -x '" + proxy + "' '" + url + "' > '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::stod(readFile(out)) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (!insideSandbox()) {
    std::string self = argv[0];
    execl((sourceDir() + "/tests/sandbox/sandbox").c_str(), "sandbox", self.c_str(), (char*)nullptr);
    std::perror("probe_latency: cannot start the sandbox");
    return 1;
  }
  (void)argc;

  TempDir dir;
  const std::string host = qv::build::kExitCheckHost;
  if (run({sourceDir() + "/tests/fakes/make_test_ca", dir.path(), host}) != 0) {
    std::fprintf(stderr, "probe_latency: make_test_ca failed\n");
    return 1;
  }
  writeFile("/etc/hosts", "::1 " + host + "\n", true);
  writeFile("/etc/ssl/certs/ca-certificates.crt", readFile(dir / "ca.pem"), true);

  Background service({"python3", sourceDir() + "/tests/fakes/exit_check_service.py", "--listen", "::1",
                      "--port", "443", "--cert", dir / "server.pem", "--key", dir / "server.key",
                      "--ip", "198.51.100.7"},
                     dir / "service.out", dir / "service.err");
  if (!eventually([&] { return readFile(dir / "service.out").find("ready") != std::string::npos; })) {
    std::fprintf(stderr, "probe_latency: the service did not start\n%s", readFile(dir / "service.err").c_str());
    return 1;
  }
  run({sourceDir() + "/tests/fakes/tinyproxy_conf", dir / "tinyproxy.conf", "127.0.0.1",
       std::to_string(kProxyPort)});
  Background proxy({"tinyproxy", "-d", "-c", dir / "tinyproxy.conf"}, dir / "proxy.out", dir / "proxy.err");

  const std::string url = "https://" + host + "/api/ip";
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(kProxyPort);
  // The first request of each kind also waits for tinyproxy to listen and
  // warms the page cache; it is not counted.
  if (!eventually([&] { return curlOnce(url, proxyUrl, dir / "curl.out") >= 0; })) {
    std::fprintf(stderr, "probe_latency: no answer through tinyproxy\n%s", readFile(dir / "proxy.err").c_str());
    return 1;
  }

  qv::Profile p;
  p.Host = "127.0.0.1";
  p.Port = kProxyPort;
  auto once = [&] {
    qv::Cancellation cancel;
    qv::DeadlineCancellation deadline(cancel, 20s);
    auto t = std::chrono::steady_clock::now();
    qv::Error err = qv::probe(deadline.get(), p);
    double ms = msSince(t);
    if (err) std::fprintf(stderr, "probe_latency: probe failed: %s\n", err.text().c_str());
    return err ? -1.0 : ms;
  };
  once();

  // Interleaved, so that a slow phase of the shared machine hits both alike.
  std::vector<double> helper, curlTotal, curlWall;
  for (int i = 0; i < kRuns; ++i) {
    double h = once();
    auto t = std::chrono::steady_clock::now();
    double c = curlOnce(url, proxyUrl, dir / "curl.out");
    double w = msSince(t);
    if (h < 0 || c < 0) return 1;
    helper.push_back(h);
    curlTotal.push_back(c);
    curlWall.push_back(w);
  }

  // How soon a cancellation ends a request that the service holds: a second
  // service answers only after 30 s, behind a second proxy.
  Background slow({"python3", sourceDir() + "/tests/fakes/exit_check_service.py", "--listen", "::1",
                   "--port", "8443", "--cert", dir / "server.pem", "--key", dir / "server.key", "--delay", "30"},
                  dir / "slow.out", dir / "slow.err");
  eventually([&] { return readFile(dir / "slow.out").find("ready") != std::string::npos; });
  std::vector<double> cancelMs;
  qv::Profile slowProfile = p;
  for (int i = 0; i < 5; ++i) {
    qv::Cancellation cancel;
    size_t seen = readFile(dir / "slow.err").size();
    qv::ProbeTarget target;
    target.url = "https://" + host + ":8443/api/ip";
    auto result = std::async(std::launch::async, [&] { return qv::probe(cancel, slowProfile, target); });
    bool reached = eventually([&] { return readFile(dir / "slow.err").size() > seen; });
    auto t = std::chrono::steady_clock::now();
    cancel.cancel();
    result.wait();
    if (!reached) {
      std::fprintf(stderr, "probe_latency: the slow service got no request\n");
      return 1;
    }
    cancelMs.push_back(msSince(t));
  }

  double mh = median(helper), mc = median(curlTotal), mw = median(curlWall);
  std::printf("BENCH probe_helper_median %.2f ms <=1.2x_curl\n", mh);
  std::printf("BENCH probe_curl_median %.2f ms -\n", mc);
  std::printf("BENCH probe_curl_process_median %.2f ms -\n", mw);
  std::printf("BENCH probe_helper_to_curl_ratio %.2f x <=1.2\n", mh / mc);
  std::printf("BENCH probe_cancel_in_flight_median %.2f ms <=100\n", median(cancelMs));
  return 0;
}
