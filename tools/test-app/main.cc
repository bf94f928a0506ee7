// kavex-test-app: stands in for the application's main executable in tests. It sleeps
// until a signal ends it, or for "--seconds N" and then exits 0, so that a test can
// find it in the process table under the path it was started from.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 1) {
    for (;;) ::pause();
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
  timespec remaining{seconds, 0};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
  return 0;
}
