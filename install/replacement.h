// Putting the application from a mounted installer image at the install target.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/records.h"
#include "install/runner.h"
#include "platform/file_operations.h"
#include "platform/paths.h"
#include "safety/process_safety.h"

namespace InstallerCore {

inline constexpr std::string_view closeKavexFailure =
    "Закройте Kavex и все его профили, затем нажмите «Проверить снова».";
inline constexpr std::string_view notNewerFailure = "У вас уже установлена эта или более новая сборка Kavex.";
inline constexpr std::string_view sourceMismatchFailure = "Приложение не соответствует подписанному обновлению.";
inline constexpr std::string_view copyMismatchFailure = "Проверка скопированного приложения не пройдена.";
inline constexpr std::string_view startedMeanwhileFailure =
    "Kavex был запущен во время подготовки. Закройте его и повторите установку.";
inline constexpr std::string_view targetChangedFailure = "Установленное приложение изменилось. Повторите проверку.";

inline constexpr std::string_view stagingPrefix = ".Kavex.install-";
inline constexpr std::string_view backupPrefix = ".Kavex.previous-";

// What an installation does to the world beyond its arguments, as one value that a
// caller hands on whole: whether nothing of Kavex runs, how the tools run, and the
// file operations of the swap.
struct InstallEffects {
  std::function<bool()> idle = ProcessSafety::idle;
  ToolRunner execute = run;
  Platform::FileOperations* files = &Platform::FileOperations::system();  // not owned
};

// Replaces the application at `target` (one of the two targets validateTarget
// accepts) with the bundle `source`, found in the mounted image of `release`, or
// installs it there for the first time. Checks, in order: nothing of Kavex runs
// (`idle`, closeKavexFailure); the target (validateTarget, creating a missing
// personal Applications folder); the install lock in the target's folder; the target
// again under the lock, whose installed build must be older than the release
// (notNewerFailure), after staging copies of dead installers have been reclaimed
// (reclaimStagingCopies); the identifier, version and build of `source`
// (sourceMismatchFailure; codesign is then never started) and its seal (codesign).
// Then copies it with ditto to ".Kavex.install-<uuid>.app" beside the target; from
// then on the copy is the folder ditto made, known by its device and inode, which
// must be a real folder of the user (copyMismatchFailure otherwise) and is set to
// 0700 through its descriptor. It checks the copy's identity (copyMismatchFailure)
// and seal, flushes it to disk, checks that nothing of Kavex was started meanwhile
// (startedMeanwhileFailure), that the installed application is still the one seen
// under the lock (targetChangedFailure), that the lock file was not renamed away
// (lockHeldFailure), and that the copy's name still names the copy
// (copyMismatchFailure). For the shared target "/Applications/Kavex.app" the copy's
// top folder then takes the mode it has in the image, less any write permission for
// group and others (0755 for a usual bundle), so that every user of the machine can
// run it; at the personal target it stays 0700. Then it swaps; should another folder reach the target in the
// swap instead of the copy, the swap is undone and the call fails with
// copyMismatchFailure:
//  - over an installed application, one atomic exchange of copy and target, then the
//    previous application moves from the copy's name to ".Kavex.previous-<uuid>.app".
//    Once the exchange is done the update is installed and nothing turns the call
//    into a failure: if the last move fails, the result's backup names the copy's
//    name, where the previous application then is;
//  - where the file system cannot exchange, the target moves to the backup name and
//    the copy to the target; if that last move fails and the target is free, the
//    backup moves back, and the first move's error is thrown (or the move back's,
//    when that fails too);
//  - on a first installation, one move that never replaces.
// The folder is flushed after the moves. After an update only the backup just made
// stays: older backups are removed (removeOlderBackups); a first installation removes
// none. The tools run through `execute` at the
// build's codesign and ditto paths; the errors of `idle`, `execute`, the checks
// above and the file operations pass through unchanged.
//
// On disk afterwards: the lock file always (never removed); no copy under the
// ".Kavex.install-" name except when it holds the previous application; on success
// the new application at the target and the previous one, if any, under the backup
// name; on failure the installed application untouched, except the failed fall-back
// swap described above. The copy is removed before the lock is given up.
InstallationResult install(const std::filesystem::path& source, const std::filesystem::path& target,
                           const Release& release, const std::filesystem::path& home, const InstallEffects& effects);

// The same, with each effect on its own.
inline InstallationResult install(const std::filesystem::path& source, const std::filesystem::path& target,
                                  const Release& release, const std::filesystem::path& home = Platform::homeDirectory(),
                                  const std::function<bool()>& idle = ProcessSafety::idle,
                                  const ToolRunner& execute = run,
                                  Platform::FileOperations& files = Platform::FileOperations::system()) {
  return install(source, target, release, home, InstallEffects{idle, execute, &files});
}

}  // namespace InstallerCore
