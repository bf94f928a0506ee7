// kavex-crash-update: one whole update of HOME's personal target, as the window runs
// it (real process check, download from the build's update host, hdiutil, codesign,
// ditto; TMPDIR as the temporary directory), for tests/crash/kill_updates.sh, which
// kills it at random instants.
//   kavex-crash-update HOME [--two-moves]
// Each new status text goes to standard error with the seconds since the start, and
// "done" at the end, so that the harness knows where a kill landed. --two-moves is
// the harness's negative control: the swap is made of two moves with five seconds
// between them (announced as "between the two moves"), a window in which a kill
// leaves no application at the target.
#include <cerrno>
#include <chrono>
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

class TwoMoves : public Platform::FileOperations {
 public:
  void exchange(const std::filesystem::path& first, const std::filesystem::path& second) override {
    throw std::system_error(EINVAL, std::system_category(), "exchange " + first.string() + " " + second.string());
  }
  void move(const std::filesystem::path& from, const std::filesystem::path& to) override {
    FileOperations::move(from, to);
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
    TwoMoves twoMoves;
    if (option == "--two-moves") environment.files = &twoMoves;
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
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
