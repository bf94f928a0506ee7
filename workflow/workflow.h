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
#include "platform/folders.h"
#include "platform/paths.h"
#include "safety/process_safety.h"
#include "trust/manifest.h"
#include "trust/trust_key.h"
#include "workflow/fetch.h"
#include "workflow/working_folder.h"

namespace Kavex::InstallerWorkflow {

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
// accepts) to the newest signed release, or installs it there. The steps and their
// order are perform()'s body; the workflow tests check them as rows.
// - Promised: nothing runs while Kavex does; nothing is installed but the release
//   that the compiled-in key signed, made from its image that matched its signed
//   size and SHA-256, or from the installed build with a signed patch
//   (patchedApplication), and whose manifest still held right before the mount or the
//   replacement; free space is checked twice (image + downloadReserve, then
//   application + installReserve).
// - Over an installed build, the delta for it is tried first; whatever fails on that
//   way, the run goes on with the whole image, as it would without a delta.
// - `progress`, on the calling thread: checkingText; downloadingText + version with
//   0.0 and every fraction of the download (the patch's, then the image's when the
//   delta fails after its patch came); verifyingText; installingText; and
//   notDetachedText only when the image cannot be detached (the run still succeeds).
// - Thrown: the first failing step's error, unchanged: an InstallerFailure with a
//   text above or of the step, or the platform's std::system_error.
// - Left on disk: the new application and its backup, a personal Applications folder
//   that was made, the lock file, and a working folder whose image stays mounted.
//   Everything else the run made goes on every exit, the image detached before its
//   working folder goes.
// - Blocks its caller throughout.
InstallationResult perform(const std::filesystem::path& target, const Progress& progress,
                           const Environment& environment = Environment());

}  // namespace Kavex::InstallerWorkflow
