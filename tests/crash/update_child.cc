// kavex-crash-update: one whole update of HOME's personal target, as the window runs
// it (real process check, download from the build's update host, hdiutil, codesign,
// ditto; TMPDIR as the temporary directory), for the harnesses that kill it
// (tests/crash/kill_updates.sh) or cut the power under it (tests/powercut/run.sh).
//   kavex-crash-update HOME [--two-moves] [--pause-at OPERATION:N:before|after]
//                           [--no-flush-before-swap] [--announce PROGRAM]
// Each new status text and each file operation of the swap goes to standard error with
// the seconds since the start (since KAVEX_CRASH_EPOCH, seconds of the system clock,
// when it is set), and "done" at the end, so that the harness knows where a kill
// landed.
//   --two-moves  the kill campaign's negative control: the swap is made of two moves
//                with five seconds between them (announced as "between the two
//                moves"), a window in which a kill leaves no application at the target.
//   --pause-at   stops for good just before or just after the Nth operation of that
//                kind (exchange, move, remove, removeFolder, syncFileSystem,
//                syncFolder), announced as "paused at OPERATION:N WHEN", so that a
//                harness can cut there.
//   --no-flush-before-swap  the power-cut campaign's negative control: the flush of
//                the copy's file system before the swap is left out.
//   --announce   runs PROGRAM with each line of the trace (without its seconds) and
//                waits for it before going on, so that what PROGRAM marks precedes
//                everything the stage writes (the power-cut guest marks its write log).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/records.h"
#include "install/replacement.h"
#include "platform/folders.h"
#include "platform/moves.h"
#include "workflow/workflow.h"

namespace Kavex {

namespace {

using Clock = std::chrono::system_clock;

extern "C" char** environ;

// Tells the harness's PROGRAM what comes next and waits until it has taken note.
class Announcer {
 public:
  explicit Announcer(std::string program) : program_(std::move(program)) {}

  void operator()(const std::string& line) const {
    if (program_.empty()) return;
    std::vector<char*> arguments{const_cast<char*>(program_.c_str()), const_cast<char*>(line.c_str()), nullptr};
    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, program_.c_str(), nullptr, nullptr, arguments.data(), environ);
        error != 0) {
      throw std::system_error(error, std::system_category(), program_);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::system_category(), "waitpid");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error(program_ + " failed on \"" + line + "\"");
    }
  }

 private:
  std::string program_;
};

// Announces each file operation of the swap on standard error before it runs, so that
// the harness can tell a kill in the swap from one just before it, and stops where it
// is told to.
class Traced : public Platform::FileOperations {
 public:
  Traced(Clock::time_point start, std::string pauseAt, bool flushBeforeSwap, Announcer announce)
      : start_(start),
        pauseAt_(std::move(pauseAt)),
        flushBeforeSwap_(flushBeforeSwap),
        announce_(std::move(announce)) {}

  void exchange(const std::filesystem::path& first, const std::filesystem::path& second) override {
    at("exchange", [&] { FileOperations::exchange(first, second); });
  }
  void move(const std::filesystem::path& from, const std::filesystem::path& to) override {
    at("move", [&] { FileOperations::move(from, to); });
  }
  void remove(const std::filesystem::path& path) override {
    at("remove", [&] { FileOperations::remove(path); });
  }
  void removeFolder(Platform::HeldFolder& folder, const std::filesystem::path& shown) override {
    at("removeFolder", [&] { FileOperations::removeFolder(folder, shown); });
  }
  void syncFileSystem(const std::filesystem::path& path) override {
    at("syncFileSystem", [&] {
      if (flushBeforeSwap_ || seen_["syncFileSystem"] != 1) FileOperations::syncFileSystem(path);
    });
  }
  void syncFolder(const std::filesystem::path& folder) override {
    at("syncFolder", [&] { FileOperations::syncFolder(folder); });
  }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 protected:
  template <typename Operation>
  void at(const std::string& kind, Operation operation) {
    const std::string point = kind + ":" + std::to_string(++seen_[kind]);
    std::cerr << seconds() << " s  file operation: " << kind << std::endl;
    announce_("file operation: " + kind);
    if (pauseAt_ == point + ":before") pause(point + " before");
    operation();
    if (pauseAt_ == point + ":after") pause(point + " after");
  }

 private:
  [[noreturn]] void pause(const std::string& where) const {
    std::cerr << seconds() << " s  paused at " << where << std::endl;
    for (;;) ::pause();
  }

  Clock::time_point start_;
  std::string pauseAt_;
  bool flushBeforeSwap_;
  Announcer announce_;
  std::map<std::string, int> seen_;
};

class TwoMoves : public Traced {
 public:
  using Traced::Traced;

  void exchange(const std::filesystem::path& first, const std::filesystem::path& second) override {
    throw std::system_error(EINVAL, std::system_category(), "exchange " + first.string() + " " + second.string());
  }
  void move(const std::filesystem::path& from, const std::filesystem::path& to) override {
    Traced::move(from, to);
    if (++moves_ == 1) {
      std::cerr << "between the two moves" << std::endl;
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  }

 private:
  int moves_ = 0;
};

constexpr const char* kUsage =
    "usage: kavex-crash-update HOME [--two-moves] [--pause-at OPERATION:N:before|after] [--no-flush-before-swap]\n"
    "                          [--announce PROGRAM]\n";

}  // namespace

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  bool twoMoves = false;
  bool flushBeforeSwap = true;
  std::string pauseAt;
  std::string announce;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--two-moves") {
      twoMoves = true;
    } else if (option == "--no-flush-before-swap") {
      flushBeforeSwap = false;
    } else if (option == "--pause-at" && i + 1 < argc) {
      pauseAt = argv[++i];
    } else if (option == "--announce" && i + 1 < argc) {
      announce = argv[++i];
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  try {
    InstallerWorkflow::Environment environment;
    environment.home = argv[1];
    // The harness's own instant of starting this run, when it gives one, so that the
    // times reported and the instants it kills at are on one clock.
    auto start = Clock::now();
    if (const char* epoch = std::getenv("KAVEX_CRASH_EPOCH"); epoch != nullptr) {
      start = Clock::time_point(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(epoch))));
    }
    const Announcer announcer(announce);
    Traced traced(start, pauseAt, flushBeforeSwap, announcer);
    TwoMoves twoMovesFiles(start, pauseAt, flushBeforeSwap, announcer);
    environment.files = twoMoves ? &twoMovesFiles : &traced;
    const auto seconds = [&] { return traced.seconds(); };
    std::string last;
    const auto report = [&](const std::string& text, std::optional<double>) {
      if (text == last) return;
      last = text;
      std::cerr << seconds() << " s  " << text << std::endl;
      announcer(text);
    };
    const InstallationResult result =
        InstallerWorkflow::perform(*environment.home / "Applications/Kavex.app", report, environment);
    std::cerr << seconds() << " s  done" << std::endl;
    announcer("done");
    std::cout << result.version.version << " (" << result.version.build << ")\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "kavex-crash-update: " << error.what() << '\n';
    return 1;
  }
}
