// kavex-bench-update: the download alone, or a whole update, as the installer runs
// them, for bench/update.sh.
//   kavex-bench-update download URL DESTINATION MAXIMUM
//   kavex-bench-update update HOME      (the personal target of HOME; real process
//                                        check, tools and free space)
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "download/download.h"
#include "trust/records.h"
#include "workflow/workflow.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "download" && argc == 5) {
      InstallerDownload(argv[3], std::atoll(argv[4]), [](double) {}).start(argv[2]);
      return 0;
    }
    if (mode == "update" && argc == 3) {
      InstallerWorkflow::Environment environment;
      environment.home = argv[2];
      // With KAVEX_BENCH_TRACE set, each new status text goes to standard error with
      // the seconds since the start, to see where the time goes.
      const bool trace = std::getenv("KAVEX_BENCH_TRACE") != nullptr;
      const auto start = std::chrono::steady_clock::now();
      std::string last;
      const auto report = [&](const std::string& text, std::optional<double> fraction) {
        if (!trace || (text == last && fraction != 1.0)) return;
        last = text;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::cerr << elapsed.count() << " s  " << text;
        if (fraction) std::cerr << ' ' << *fraction;
        std::cerr << '\n';
      };
      const auto result = InstallerWorkflow::perform(environment.home / "Applications/Kavex.app", report, environment);
      if (trace) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::cerr << elapsed.count() << " s  done\n";
      }
      std::cout << result.version.version << " (" << result.version.build << ")\n";
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "kavex-bench-update: " << error.what() << '\n';
    return 1;
  }
  std::cerr << "usage: kavex-bench-update download URL DESTINATION MAXIMUM | kavex-bench-update update HOME\n";
  return 2;
}
