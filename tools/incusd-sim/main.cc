#include <cstdio>

int main() {
  std::fprintf(stderr, "incusd-sim: not built yet\n");
  return 2;
}
