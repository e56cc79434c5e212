// Installs the helper's block as a session leaves it behind, for tests that
// need a kept block without running a session: `block_tool [--local]`.
#include <cstdio>
#include <cstring>

#include "block.h"
#include "command.h"

int main(int argc, char** argv) {
  const bool local = argc == 2 && std::strcmp(argv[1], "--local") == 0;
  if (argc > 2 || (argc == 2 && !local)) {
    std::fprintf(stderr, "usage: block_tool [--local]\n");
    return 2;
  }
  qv::BlockInstalled b = qv::installBlock(qv::lookPath("nft"), local);
  if (b.err) {
    std::fprintf(stderr, "%s\n", b.err.text().c_str());
    return 1;
  }
  return 0;
}
