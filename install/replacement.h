// Putting the application from a mounted installer image at the install target.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/records.h"
#include "install/runner.h"
#include "platform/moves.h"
#include "platform/paths.h"
#include "safety/process_safety.h"

namespace Kavex::InstallerCore {

inline constexpr std::string_view closeKavexFailure =
    "Закройте Kavex и все его профили, затем нажмите «Проверить снова».";
inline constexpr std::string_view notNewerFailure = "У вас уже установлена эта или более новая сборка Kavex.";
inline constexpr std::string_view sourceMismatchFailure = "Приложение не соответствует подписанному обновлению.";
inline constexpr std::string_view copyMismatchFailure = "Проверка скопированного приложения не пройдена.";
inline constexpr std::string_view startedMeanwhileFailure =
    "Kavex был запущен во время подготовки. Закройте его и повторите установку.";
inline constexpr std::string_view targetChangedFailure = "Установленное приложение изменилось. Повторите проверку.";

// What an installation does to the world beyond its arguments, as one value that a
// caller hands on whole: whether nothing of Kavex runs, how the tools run, and the
// file operations of the swap.
struct InstallEffects {
  std::function<bool()> idle = ProcessSafety::idle;
  ToolRunner execute = run;
  Platform::FileOperations* files = &Platform::FileOperations::system();  // not owned
};

// Replaces the application at `target` (one of the two targets validateTarget
// accepts) with the bundle `source` from the mounted image of `release`, or installs
// it there for the first time, under the install lock of the target's folder.
// - Checks, in the order of install()'s body (the replacement tests hold each
//   refusal as a row): nothing of Kavex runs; the target (a missing personal
//   Applications folder is made); the lock; under it, the target again, whose build
//   must be older than the release, once dead installers' copies are reclaimed; the
//   source's identity, then its seal. After the copy: the copy's identity and seal,
//   then once more that nothing runs, the target is unchanged, and the lock and the
//   copy are still named. Each refusal is the InstallerFailure named above; what
//   `idle`, `execute`, validateTarget and the file operations throw passes through.
// - The copy, ".Kavex.install-<uuid>.app" made by ditto and known from then on by its
//   inode, is flushed to disk before the swap. At "/Applications/Kavex.app" it takes
//   the image's mode less group and other write (0755 for a usual bundle), so that
//   every user can run it; at the personal target it stays 0700.
// - The swap: over an installed application one atomic exchange, then the previous
//   application moves to ".Kavex.previous-<uuid>.app"; once exchanged the update is
//   installed and nothing fails the call (should the last move fail, the result's
//   backup names where the previous application is). Where the file system cannot
//   exchange: two moves, the first undone when the second fails. A first
//   installation: one move that never replaces. Another folder reaching the target
//   instead of the copy is put back, and the call fails (copyMismatchFailure). The
//   folder is flushed after the moves.
// - Left on disk: the lock file, always. On success the new application at the
//   target and the previous one, if any, under the backup name (older backups
//   removed). On failure the installed application untouched (but for a failed
//   fall-back swap, above) and no copy, which is removed before the lock is given up.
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

}  // namespace Kavex::InstallerCore
