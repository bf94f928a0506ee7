// kavex-crash-child: runs one real replacement and kills itself with SIGKILL at a
// chosen file operation, just before or just after it, so that tests/crash/run.sh
// can look at what a crash there leaves on disk.
//
//   kavex-crash-child SOURCE TARGET HOME VERSION BUILD PATH POINT WHEN
//     PATH   exchange   the file system exchanges (the real operations)
//            fallback   the exchange is refused with EINVAL, as on a file system
//                       without it, so the two moves run
//     POINT  an operation and its ordinal among operations of its kind, e.g.
//            exchange:1, move:2, syncFileSystem:1, syncFolder:1; or "none"
//     WHEN   before | after
// Says "stopping at POINT WHEN" on standard error as it kills itself. Exits 0 when the replacement succeeded without
// reaching the point, 1 with the error on standard error when it failed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "base/records.h"
#include "install/replacement.h"
#include "install/runner.h"
#include "platform/moves.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;

class StoppingFiles : public Platform::FileOperations {
 public:
  StoppingFiles(bool fallback, std::string point, bool before)
      : fallback_(fallback), point_(std::move(point)), before_(before) {}

  void exchange(const fs::path& first, const fs::path& second) override {
    at("exchange", [&] {
      if (fallback_) throw std::system_error(EINVAL, std::system_category(), "cannot exchange (refused)");
      FileOperations::exchange(first, second);
    });
  }
  void move(const fs::path& from, const fs::path& to) override {
    at("move", [&] { FileOperations::move(from, to); });
  }
  void remove(const fs::path& path) override {
    at("remove", [&] { FileOperations::remove(path); });
  }
  void syncFileSystem(const fs::path& path) override {
    at("syncFileSystem", [&] { FileOperations::syncFileSystem(path); });
  }
  void syncFolder(const fs::path& folder) override {
    at("syncFolder", [&] { FileOperations::syncFolder(folder); });
  }

 private:
  // Says where it stops, so that the harness can tell a kill at the point from a
  // point never reached.
  [[noreturn]] void stop() const {
    const std::string said = "stopping at " + point_ + (before_ ? " before\n" : " after\n");
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, said.data(), said.size());
    ::raise(SIGKILL);
    std::abort();
  }

  template <typename Operation>
  void at(const std::string& kind, Operation operation) {
    const bool here = point_ == kind + ":" + std::to_string(++seen_[kind]);
    if (here && before_) stop();
    // A refused exchange is still the point it was: stop after the refusal too.
    struct StopAfter {
      const StoppingFiles* files;
      ~StopAfter() {
        if (files != nullptr) files->stop();
      }
    } stopAfter{here && !before_ ? this : nullptr};
    operation();
  }

  bool fallback_;
  std::string point_;
  bool before_;
  std::map<std::string, int> seen_;
};

}  // namespace

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  if (argc != 9) {
    std::cerr << "usage: kavex-crash-child SOURCE TARGET HOME VERSION BUILD exchange|fallback POINT before|after\n";
    return 2;
  }
  const std::string path = argv[6];
  const std::string when = argv[8];
  StoppingFiles files(path == "fallback", argv[7], when == "before");
  const Release release{argv[4], std::atoll(argv[5]), "https://updates.kavex.test/downloads/Kavex.dmg",
                        std::string(64, '0'), 1};
  try {
    InstallerCore::install(
        argv[1], argv[2], release, argv[3], [] { return true; }, InstallerCore::run, files);
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
  return 0;
}
