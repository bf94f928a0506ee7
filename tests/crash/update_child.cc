// kavex-crash-update: one whole update of HOME's personal target, as the window runs
// it (real process check, download from the build's update host, hdiutil, codesign,
// ditto; TMPDIR as the temporary directory), for tests/crash/kill_updates.sh, which
// kills it at random instants.
//   kavex-crash-update HOME [--two-moves]
// Each new status text and each file operation of the swap goes to standard error with
// the seconds since the start (since KAVEX_CRASH_EPOCH, seconds of the system clock,
// when it is set), and "done" at the end, so that the harness knows where
// a kill landed. --two-moves is
// the harness's negative control: the swap is made of two moves with five seconds
// between them (announced as "between the two moves"), a window in which a kill
// leaves no application at the target.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "install/replacement.h"
#include "platform/file_operations.h"
#include "trust/records.h"
#include "workflow/workflow.h"

namespace {

using Clock = std::chrono::system_clock;

// Announces each file operation of the swap on standard error before it runs, so that
// the harness can tell a kill in the swap from one just before it.
class Traced : public Platform::FileOperations {
 public:
  explicit Traced(Clock::time_point start) : start_(start) {}

  void exchange(const std::filesystem::path& first, const std::filesystem::path& second) override {
    say("exchange");
    FileOperations::exchange(first, second);
  }
  void move(const std::filesystem::path& from, const std::filesystem::path& to) override {
    say("move");
    FileOperations::move(from, to);
  }
  void remove(const std::filesystem::path& path) override {
    say("remove");
    FileOperations::remove(path);
  }
  void removeFolder(Platform::HeldFolder& folder, const std::filesystem::path& shown) override {
    say("removeFolder");
    FileOperations::removeFolder(folder, shown);
  }
  void syncFileSystem(const std::filesystem::path& path) override {
    say("syncFileSystem");
    FileOperations::syncFileSystem(path);
  }
  void syncFolder(const std::filesystem::path& folder) override {
    say("syncFolder");
    FileOperations::syncFolder(folder);
  }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  void say(const char* operation) const { std::cerr << seconds() << " s  file operation: " << operation << std::endl; }

  Clock::time_point start_;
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

}  // namespace

int main(int argc, char** argv) {
  const std::string option = argc == 3 ? argv[2] : "";
  if ((argc != 2 && argc != 3) || (argc == 3 && option != "--two-moves")) {
    std::cerr << "usage: kavex-crash-update HOME [--two-moves]\n";
    return 2;
  }
  try {
    InstallerWorkflow::Environment environment;
    environment.home = argv[1];
    // The harness's own instant of starting this run, when it gives one, so that the
    // times reported and the instants it kills at are on one clock.
    auto start = Clock::now();
    if (const char* epoch = std::getenv("KAVEX_CRASH_EPOCH"); epoch != nullptr) {
      start = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(epoch))));
    }
    Traced traced(start);
    TwoMoves twoMoves(start);
    environment.files = option == "--two-moves" ? &twoMoves : &traced;
    const auto seconds = [&] { return traced.seconds(); };
    std::string last;
    const auto report = [&](const std::string& text, std::optional<double>) {
      if (text == last) return;
      last = text;
      std::cerr << seconds() << " s  " << text << std::endl;
    };
    const InstallationResult result =
        InstallerWorkflow::perform(environment.home / "Applications/Kavex.app", report, environment);
    std::cerr << seconds() << " s  done" << std::endl;
    std::cout << result.version.version << " (" << result.version.build << ")\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "kavex-crash-update: " << error.what() << '\n';
    return 1;
  }
}
