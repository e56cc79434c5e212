// Installing and removing the block table with the helper's own code, in the
// sandbox's network namespace: the median of a few runs of each, checked
// after loading as the session does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "block.h"
#include "command.h"
#include "process.h"

int main() {
  using Clock = std::chrono::steady_clock;
  const char* runsText = std::getenv("QV_BENCH_RUNS");
  int runs = runsText ? std::atoi(runsText) : 5;
  if (runs < 1) runs = 5;
  const std::string nft = qv::lookPath("nft");
  std::vector<double> install, remove;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    qv::BlockInstalled b = qv::installBlock(nft, true);
    auto t1 = Clock::now();
    if (b.err) {
      std::fprintf(stderr, "install: %s\n", b.err.text().c_str());
      return 1;
    }
    qv::Error e = qv::removeBlock(nft);
    auto t2 = Clock::now();
    if (e) {
      std::fprintf(stderr, "remove: %s\n", e.text().c_str());
      return 1;
    }
    install.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    remove.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("BENCH block_install %.1f ms <=50\n", median(install));
  std::printf("BENCH block_remove %.1f ms <=50\n", median(remove));
  return 0;
}
