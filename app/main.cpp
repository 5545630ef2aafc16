#include <cstdio>

int main() {
  std::puts("Vantz Tolve DJ: the set-up is not built yet.");
  return 0;
}
