#include <cstdio>

int main() {
  std::puts(TESSARY_VERSION);
  return 0;
}
