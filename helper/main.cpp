// Placeholder entry point; the run sequence replaces it.
#include <cstdio>

int main() {
  std::fputs("этот компонент запускается только приложением Quorvane\n", stderr);
  return 1;
}
