// kavex-test-app: stands in for the application's main executable in tests. It sleeps
// until a signal ends it, or for "--seconds N" and then exits 0, so that a test can
// find it in the process table under the path it was started from.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
int main(int argc, char** argv) {
  if (argc == 1) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  long seconds = -1;
  if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0 && argv[2][0] != '\0' &&
      std::strspn(argv[2], "0123456789") == std::strlen(argv[2]) && std::strlen(argv[2]) <= 9) {
    seconds = std::atol(argv[2]);
  }
  if (seconds < 0) {
    std::fputs("usage: kavex-test-app [--seconds N]\n", stderr);
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
