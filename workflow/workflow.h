// One whole update of one target, from the process check to the unmounted image.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/records.h"
#include "install/replacement.h"
#include "install/runner.h"
#include "platform/file_operations.h"
#include "platform/paths.h"
#include "safety/process_safety.h"
#include "trust/manifest.h"
#include "trust/trust_key.h"
#include "workflow/fetch.h"
#include "workflow/working_folder.h"

namespace InstallerWorkflow {

inline constexpr std::string_view quitKavexFailure =
    "Закройте Kavex через меню «Выход» и дождитесь закрытия профилей. Затем нажмите «Проверить снова».";
inline constexpr std::string_view upToDateFailure =
    "У вас уже установлена эта или более новая сборка Kavex. Обновление не требуется.";
inline constexpr std::string_view downloadSpaceFailure =
    "Для установки нужно больше свободного места. Освободите не менее 1,5 ГБ и повторите попытку.";
inline constexpr std::string_view missingApplicationFailure = "В установщике отсутствует Kavex.";
inline constexpr std::string_view installSpaceFailure =
    "Недостаточно места для безопасной установки. Прежний Kavex сохранён.";

inline constexpr std::string_view checkingText = "Проверяем последнюю версию";
inline constexpr std::string_view downloadingText = "Скачиваем Kavex ";  // followed by the version
inline constexpr std::string_view verifyingText = "Проверяем подпись и целостность";
inline constexpr std::string_view installingText = "Устанавливаем Kavex";
inline constexpr std::string_view notDetachedText = "Kavex установлен. Образ можно извлечь позже.";

inline constexpr std::int64_t downloadReserve = 536'870'912;  // beyond the image, before the download
inline constexpr std::int64_t installReserve = 134'217'728;   // beyond the application, before the swap

// A status text, and the share done when there is a measurable one.
using Progress = std::function<void(const std::string& text, std::optional<double> fraction)>;

// What a run takes from the outside world: what the installation takes (the
// process check, the tool runner, the swap's file operations) and more. The defaults
// are the real ones; tests hand in others.
struct Environment : InstallerCore::InstallEffects {
  // Unset: the user's own, found when the run comes to it, so that a broken $HOME or
  // $TMPDIR is reported in its place in the run's order, after the process check.
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> temporaryDirectory;
  std::function<std::int64_t(const std::filesystem::path&)> freeSpace = Platform::freeSpace;
  // The text of the key that verifies the manifest.
  std::string_view manifestKeyText = InstallerTrust::publicKeySPKI;
  // The time both verifications of the manifest read.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Updates the application at `target` (one of the two targets validateTarget
// accepts) to the newest signed release, or installs it there. In order: nothing
// of Kavex may run (quitKavexFailure); the target is validated, creating a missing
// personal Applications folder; the temporary directory must be one where no other
// user can rearrange the run's items (Platform::requirePrivateOrSticky); what dead
// runs left there is reclaimed (reclaimDeadRuns); a working folder
// "kavex-installer-<UUID>" (0700) is made there, whose lock the run holds; the
// manifest is fetched from the feed (65,536 bytes at most) and verified with the
// compiled-in key (damagedKeyFailure when that does not decode); an installed build
// that is not older ends the run (upToDateFailure), after copies that dead
// installers left beside it have been reclaimed (reclaimStagingCopiesOnTheirOwn);
// free space of the target's folder must be at least the image size + 512 MiB
// (downloadSpaceFailure); the image is fetched with its signed size as the cap,
// checked by size and SHA-256, and the manifest verified once more; the image is
// mounted read-only at "volume" in the working folder; the regular files of its
// Kavex.app are summed (missingApplicationFailure when it cannot be walked) and free
// space must exceed that + 128 MiB (installSpaceFailure); the replacement installs
// it; the image is detached, and when that fails notDetachedText is reported and the
// run still succeeds.
//
// `progress` gets, in order: checkingText; downloadingText + version with 0.0 and
// then every fraction of the image download; verifyingText; installingText; and
// notDetachedText only when the detach fails. It is called on the calling thread.
//
// Every error of a step ends the run and is thrown unchanged. On every exit after
// the working folder exists, a mounted image is detached and then the working folder
// removed; when the image stays mounted the folder stays too, so that nothing is
// removed under a mounted image. What outlives a run: the new application and the
// backup, a created personal Applications folder, the lock file, and a working folder
// whose image could not be detached. Blocks its caller throughout.
InstallationResult perform(const std::filesystem::path& target, const Progress& progress,
                           const Environment& environment = Environment());

}  // namespace InstallerWorkflow
