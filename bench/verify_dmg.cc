// kavex-bench-verify-dmg IMAGE SIZE SHA256: verifies IMAGE as the installer's image
// check does, against a release of that size and digest. Exit status 0 when it
// passes, 1 when it is refused (the reason on standard error), 2 for bad arguments.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "base/records.h"
#include "trust/image.h"
int main(int argc, char** argv) {
  using namespace Kavex;
  if (argc != 4) {
    std::fputs("usage: kavex-bench-verify-dmg IMAGE SIZE SHA256\n", stderr);
    return 2;
  }
  const std::string_view sizeText = argv[2];
  std::int64_t size = 0;
  const auto [end, problem] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
  if (problem != std::errc{} || end != sizeText.data() + sizeText.size()) {
    std::fprintf(stderr, "kavex-bench-verify-dmg: SIZE is not a whole number of bytes: %s\n", argv[2]);
    return 2;
  }
  const Release release{"1.0.0", 1, "https://updates.kavex.test/downloads/Kavex-1.dmg", argv[3], size};
  try {
    InstallerCore::verifyDMG(argv[1], release);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kavex-bench-verify-dmg: %s\n", error.what());
    return 1;
  }
  return 0;
}
