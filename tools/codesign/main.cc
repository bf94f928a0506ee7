// codesign: checks a bundle's seal under the compiled-in code-signing key. It takes
// exactly "--verify --deep --strict BUNDLE", exits 0 only when the seal holds, and
// otherwise prints one line to standard error and exits 1.
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "text/quote.h"
#include "tools/seal/bundle_seal.h"
#include "tools/compiled_keys.h"
#include "tools/refusal.h"
#include "trust/bytes.h"
int main(int argc, char** argv) {
  using namespace Kavex;
  if (argc != 5 || std::strcmp(argv[1], "--verify") != 0 || std::strcmp(argv[2], "--deep") != 0 ||
      std::strcmp(argv[3], "--strict") != 0) {
    std::cerr << "usage: codesign --verify --deep --strict BUNDLE\n";
    return 1;
  }
  try {
    Tools::verifyBundleSeal(argv[4], Tools::codesignKey());
    return 0;
  } catch (const Tools::Refusal& refusal) {
    std::cerr << "codesign: " << refusal.what() << '\n';
  } catch (const std::exception& error) {
    std::cerr << "codesign: " << Text::quote(argv[4]) << ": " << error.what() << '\n';
  }
  return 1;
}
