// Where the installer may install, and what is installed there now.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/records.h"
#include "platform/paths.h"

namespace Kavex::InstallerCore {

inline constexpr std::string_view systemTarget = "/Applications/Kavex.app";
inline constexpr std::string_view invalidTargetFailure = "Недопустимый путь установки Kavex.";
inline constexpr std::string_view unsafeFolderFailure = "Папка установки имеет небезопасные права.";
inline constexpr std::string_view administratorFailure =
    "Для этой установки нужны права администратора. Обновите Kavex в папке «Программы» вручную.";
inline constexpr std::string_view unsafeApplicationFailure =
    "Существующее приложение принадлежит другому пользователю или имеет небезопасные права. Используйте ручную "
    "установку.";
inline constexpr std::string_view otherApplicationFailure = "В выбранной папке находится другое приложение.";

// `home` followed by "Applications/Kavex.app".
std::filesystem::path personalTarget(const std::filesystem::path& home);

// Where the window offers to install or update, in this order.
struct OfferedTargets {
  std::vector<std::filesystem::path> targets;
  bool installed = false;  // an item is at every one of them
};

// The personal target and `system` (one target when the home is "/"), those at which
// an item is; the personal target alone, not installed, when there is none.
OfferedTargets offeredTargets(const std::filesystem::path& home,
                              const std::filesystem::path& system = std::filesystem::path(systemTarget));

// Decides whether the current user may install at `target` without administrator
// rights, and gives the identity of the application already there (nothing when no
// item is there). In this order, each refusal an InstallerFailure:
//  1. `target` is, as text, "/Applications/Kavex.app" or personalTarget(home)
//     (invalidTargetFailure), and 2. has no "." or ".." component (the same);
//  3. no existing component is a symbolic link (symlinkFailure);
//  4. when createParent is set and the target is the personal one, a missing
//     "Applications" folder is created with mode 0700, never its own parent and
//     never "/Applications" (std::system_error when that fails);
//  5. the parent folder, when its attributes can be read, is a folder without write
//     permission for others (unsafeFolderFailure); its owner and group bits are not
//     examined;
//  6. with an item at the target, the user can write the parent
//     (administratorFailure);
//  7. that item is a folder owned by the user without write permission for group or
//     others (unsafeApplicationFailure; std::system_error when it cannot be examined);
//  8. its Info.plist reads (the errors of `version`), and 9. names this product
//     (otherApplicationFailure).
// Changes nothing on disk but the folder of step 4, which stays after a later
// refusal.
std::optional<ApplicationVersion> validateTarget(const std::filesystem::path& target,
                                                 const std::filesystem::path& home = Platform::homeDirectory(),
                                                 bool createParent = false);

}  // namespace Kavex::InstallerCore
