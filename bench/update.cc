// kavex-bench-update: the download alone, or a whole update, as the installer runs
// them, for bench/update.sh, bench/scale.sh and bench/delta.sh.
//   kavex-bench-update download URL DESTINATION MAXIMUM
//   kavex-bench-update update HOME      (the personal target of HOME; real process
//                                        check, tools and free space)
//
// An update goes through the seams the workflow takes from outside (its tool runner,
// file operations, free space, process check and progress), each delegating to the
// real one and noting when it ran. The environment chooses what is written:
//   KAVEX_BENCH_TRACE    each new status text to standard error, with the seconds
//                        since the start
//   KAVEX_BENCH_PHASES   FILE: the seconds of each phase of the update, as JSON
//   KAVEX_BENCH_MEMORY   FILE: the peak resident memory of this process, of each tool
//                        run and of the image's daemon, as JSON. The tools are then
//                        started here and reaped with wait4, with the environment,
//                        streams and descriptors the installer's runner gives them.
//                        The peak of this process's anonymous memory is sampled
//                        beside it every millisecond.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/records.h"
#include "download/download.h"
#include "install/runner.h"
#include "platform/descriptors.h"
#include "platform/folders.h"
#include "platform/moves.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "workflow/workflow.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The phases of an update in the order they run; bench/update.sh prints them in this
// order beside the hand-written pipeline's steps of the same names.
constexpr std::array<std::string_view, 14> phaseNames{"manifest",    "download", "image check",   "attach", "size walk",
                                                      "source seal", "copy",     "copy seal",     "flush",  "swap",
                                                      "detach",      "clean-up", "process check", "other"};

// When each part of one update began and ended, as the seams saw it.
struct Timeline {
  Clock::time_point start, end;
  // The progress texts, each the first time it was reported.
  std::optional<Clock::time_point> checking, downloading, verifying;
  std::optional<Clock::time_point> attachStart, attachEnd, walkEnd, detachEnd;
  // The seconds spent inside the seams, by phase.
  std::map<std::string, double, std::less<>> calls;
  int codesignRuns = 0;

  void add(std::string_view phase, Clock::time_point from, Clock::time_point to) {
    calls[std::string(phase)] += std::chrono::duration<double>(to - from).count();
  }

  // Seams mark the boundaries; what lies between two marks is the phase that has no
  // seam of its own (the manifest, the download, the image check, the walk over the
  // mounted application, the removal of the working folder). The rest is "other".
  nlohmann::ordered_json phases() const {
    std::map<std::string, double, std::less<>> seconds = calls;
    const auto between = [&](std::string_view phase, const std::optional<Clock::time_point>& from,
                             const std::optional<Clock::time_point>& to) {
      if (from && to && *to >= *from) seconds[std::string(phase)] += std::chrono::duration<double>(*to - *from).count();
    };
    between("manifest", checking, downloading);
    between("download", downloading, verifying);
    between("image check", verifying, attachStart);
    between("size walk", attachEnd, walkEnd);
    const std::optional<Clock::time_point> finished = end;
    between("clean-up", detachEnd, finished);
    const double total = std::chrono::duration<double>(end - start).count();
    double accounted = 0;
    for (const auto& [phase, value] : seconds) accounted += value;
    seconds["other"] += total - accounted;

    nlohmann::ordered_json result;
    result["seconds"] = total;
    nlohmann::ordered_json byPhase = nlohmann::ordered_json::object();
    for (const std::string_view phase : phaseNames) {
      const auto found = seconds.find(phase);
      byPhase[std::string(phase)] = found == seconds.end() ? 0.0 : found->second;
    }
    result["phases"] = std::move(byPhase);
    return result;
  }
};

// The largest anonymous memory of this process seen so far, in KiB. The kernel keeps
// the peak of the whole resident set (VmHWM), which also counts the pages of mapped
// files, such as a base file a patch is decoded against; of the anonymous part it
// keeps none, so it is sampled: a peak shorter than the period may be missed.
class AnonymousPeak {
 public:
  AnonymousPeak() : sampler_([this](const std::stop_token& stop) { run(stop); }) {}

  long kib() {
    sample();
    return peak_.load();
  }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // statm gives pages: resident, and of them those backed by files or shared memory.
  // Read into the stack, so that the sampler adds nothing to what it measures.
  void sample() {
    const Platform::FileDescriptor statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    std::array<char, 128> text{};
    if (statm.get() < 0 || ::read(statm.get(), text.data(), text.size() - 1) <= 0) return;
    long size = 0, resident = 0, shared = 0;
    if (std::sscanf(text.data(), "%ld %ld %ld", &size, &resident, &shared) != 3) return;
    const long kib = (resident - shared) * (::sysconf(_SC_PAGESIZE) / 1024);
    long seen = peak_.load();
    while (kib > seen && !peak_.compare_exchange_weak(seen, kib)) {
    }
  }

  std::atomic<long> peak_{0};
  std::jthread sampler_;  // last: it starts once the peak exists
};

// The peak resident memory of what one update ran, in KiB.
struct Peaks {
  std::vector<std::pair<std::string, long>> tools;  // in the order they ran
  std::optional<long> daemon;                       // squashfuse, read before the detach
  std::optional<long> anonymous;                    // this process's, sampled

  nlohmann::ordered_json json() const {
    nlohmann::ordered_json result;
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    result["installer"] = self.ru_maxrss;
    result["installer anonymous"] = anonymous ? nlohmann::ordered_json(*anonymous) : nlohmann::ordered_json();
    result["squashfuse"] = daemon ? nlohmann::ordered_json(*daemon) : nlohmann::ordered_json();
    nlohmann::ordered_json runs = nlohmann::ordered_json::array();
    for (const auto& [name, kib] : tools) runs.push_back({{"name", name}, {"kib", kib}});
    result["tools"] = std::move(runs);
    return result;
  }
};

// The argument list of process `pid`, empty when it cannot be read.
std::vector<std::string> commandLine(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(file, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

// The peak resident memory (VmHWM) of the squashfuse daemon serving `mountPoint`.
std::optional<long> daemonPeak(const fs::path& mountPoint) {
  std::error_code error;
  // hdiutil hands squashfuse the resolved mount point.
  const fs::path point = fs::canonical(mountPoint, error);
  if (error) return std::nullopt;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto arguments = commandLine(pid);
    if (arguments.size() < 2 || fs::path(arguments.front()).filename() != "squashfuse" || arguments.back() != point) {
      continue;
    }
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("VmHWM:")) continue;
      std::istringstream value(line.substr(6));
      long kib = 0;
      if (value >> kib) return kib;
    }
  }
  return std::nullopt;
}

// Runs a tool as InstallerCore::run does (the same environment, streams and
// descriptors), through kavex-bench-peak beside this program, which reports the
// tool's peak memory. That covers the helpers the tool waits for itself, such as
// squashfuse before it turns into a daemon.
void runMeasured(Peaks& peaks, const std::string& name, const std::string& executable,
                 const std::vector<std::string>& arguments) {
  static const fs::path launcher = fs::read_symlink("/proc/self/exe").parent_path() / "kavex-bench-peak";
  const std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                             "HOME=" + Platform::homeDirectory().string()};
  std::vector<std::string> launched{executable};
  launched.insert(launched.end(), arguments.begin(), arguments.end());
  const Platform::FileDescriptor report(::memfd_create("kavex-bench-peak", MFD_CLOEXEC));
  if (report.get() < 0) throw std::system_error(errno, std::system_category(), "memfd_create");
  const pid_t pid = Platform::spawn(launcher.string(), launched, environment, {.output = report.get()});
  const int status = Platform::waitForExit(pid);
  long kib = -1;
  if (::lseek(report.get(), 0, SEEK_SET) == 0) {
    std::istringstream(Platform::readAtMost(report.get(), 64, launcher)) >> kib;
  }
  peaks.tools.emplace_back(name, kib);
  if (!Platform::exitedSuccessfully(status)) InstallerCore::fail(InstallerCore::toolFailureMessage(executable));
}

// The phase a tool run belongs to: the first codesign checks the mounted application,
// the second the copy.
std::string toolPhase(Timeline& timeline, const std::string& executable, const std::vector<std::string>& arguments) {
  const std::string tool = fs::path(executable).filename().string();
  if (tool == "hdiutil" && !arguments.empty()) return arguments.front();
  if (tool == "codesign") return timeline.codesignRuns++ == 0 ? "source seal" : "copy seal";
  if (tool == "ditto") return "copy";
  return tool;
}

// The swap's file operations of the platform, each timed.
class TimedFileOperations final : public Platform::FileOperations {
 public:
  explicit TimedFileOperations(Timeline& timeline) : timeline_(timeline) {}

  void exchange(const fs::path& first, const fs::path& second) override {
    timed("swap", [&] { real().exchange(first, second); });
  }
  void move(const fs::path& from, const fs::path& to) override {
    timed("swap", [&] { real().move(from, to); });
  }
  // Older backups and copies dead runs left: removals, as the working folder's is.
  void remove(const fs::path& path) override {
    timed("clean-up", [&] { real().remove(path); });
  }
  void removeFolder(Platform::HeldFolder& folder, const fs::path& shown) override {
    timed("clean-up", [&] { real().removeFolder(folder, shown); });
  }
  void syncFileSystem(const fs::path& path) override {
    timed("flush", [&] { real().syncFileSystem(path); });
  }
  void syncFolder(const fs::path& folder) override {
    timed("flush", [&] { real().syncFolder(folder); });
  }

 private:
  static Platform::FileOperations& real() { return Platform::FileOperations::system(); }
  template <typename Operation>
  void timed(std::string_view phase, const Operation& operation) {
    const auto from = Clock::now();
    operation();
    timeline_.add(phase, from, Clock::now());
  }

  Timeline& timeline_;
};

void writeJSON(const char* file, const nlohmann::ordered_json& json) {
  std::ofstream out(file);
  out << json.dump(2) << '\n';
  out.close();
  if (!out) throw std::runtime_error(std::string("cannot write ") + file);
}

int update(const fs::path& home) {
  const bool trace = std::getenv("KAVEX_BENCH_TRACE") != nullptr;
  const char* phasesFile = std::getenv("KAVEX_BENCH_PHASES");
  const char* memoryFile = std::getenv("KAVEX_BENCH_MEMORY");

  Timeline timeline;
  Peaks peaks;
  std::optional<AnonymousPeak> anonymous;
  if (memoryFile) anonymous.emplace();
  TimedFileOperations files(timeline);
  InstallerWorkflow::Environment environment;
  environment.home = home;
  environment.files = &files;
  const auto realIdle = environment.idle;
  environment.idle = [&timeline, realIdle] {
    const auto from = Clock::now();
    const bool idle = realIdle();
    timeline.add("process check", from, Clock::now());
    return idle;
  };
  // The walk over the mounted application ends where free space is asked for next.
  const auto realFreeSpace = environment.freeSpace;
  environment.freeSpace = [&timeline, realFreeSpace](const fs::path& folder) {
    if (timeline.attachEnd && !timeline.walkEnd) timeline.walkEnd = Clock::now();
    return realFreeSpace(folder);
  };
  const auto realExecute = environment.execute;
  const bool measure = memoryFile != nullptr;
  environment.execute = [&timeline, &peaks, realExecute, measure](const std::string& executable,
                                                                  const std::vector<std::string>& arguments) {
    const std::string phase = toolPhase(timeline, executable, arguments);
    if (measure && phase == "detach" && arguments.size() == 2) peaks.daemon = daemonPeak(arguments[1]);
    const auto from = Clock::now();
    if (measure) {
      const std::string tool = fs::path(executable).filename().string();
      runMeasured(peaks, tool == "hdiutil" || tool == "codesign" ? tool + ' ' + phase : tool, executable, arguments);
    } else {
      realExecute(executable, arguments);
    }
    const auto to = Clock::now();
    timeline.add(phase, from, to);
    if (phase == "attach") {
      timeline.attachStart = from;
      timeline.attachEnd = to;
    } else if (phase == "detach") {
      timeline.detachEnd = to;
    }
  };

  timeline.start = Clock::now();
  std::string last;
  const auto report = [&](const std::string& text, std::optional<double> fraction) {
    const auto now = Clock::now();
    if (text == InstallerWorkflow::checkingText && !timeline.checking) timeline.checking = now;
    if (text.starts_with(InstallerWorkflow::downloadingText) && !timeline.downloading) timeline.downloading = now;
    if (text == InstallerWorkflow::verifyingText && !timeline.verifying) timeline.verifying = now;
    if (!trace || (text == last && fraction != 1.0)) return;
    last = text;
    std::cerr << std::chrono::duration<double>(now - timeline.start).count() << " s  " << text;
    if (fraction) std::cerr << ' ' << *fraction;
    std::cerr << '\n';
  };
  const auto result = InstallerWorkflow::perform(*environment.home / "Applications/Kavex.app", report, environment);
  timeline.end = Clock::now();
  if (trace) std::cerr << std::chrono::duration<double>(timeline.end - timeline.start).count() << " s  done\n";

  if (phasesFile) writeJSON(phasesFile, timeline.phases());
  if (anonymous) peaks.anonymous = anonymous->kib();
  if (memoryFile) writeJSON(memoryFile, peaks.json());
  std::cout << result.version.version << " (" << result.version.build << ")\n";
  return 0;
}

}  // namespace

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "download" && argc == 5) {
      InstallerDownload(argv[3], std::atoll(argv[4]), [](double) {}).start(argv[2]);
      return 0;
    }
    if (mode == "update" && argc == 3) return update(argv[2]);
  } catch (const std::exception& error) {
    std::cerr << "kavex-bench-update: " << error.what() << '\n';
    return 1;
  }
  std::cerr << "usage: kavex-bench-update download URL DESTINATION MAXIMUM | kavex-bench-update update HOME\n";
  return 2;
}
