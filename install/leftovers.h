// What installers that died (a crash, SIGKILL, a power cut) left beside the target,
// and the backups of earlier updates. Both are reclaimed under the install lock: no
// live installer works in the folder then.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/records.h"
#include "install/replacement.h"
#include "install/runner.h"
#include "platform/folders.h"
#include "platform/moves.h"

namespace Kavex::InstallerCore {

// True for `prefix` followed by a lower-case UUID text (8-4-4-4-12 hexadecimal
// digits) and ".app": the names of the staging copies and the backups.
bool isLeftoverName(std::string_view name, std::string_view prefix);

// The identity of the application in `folder`, read through its descriptor, or
// nothing when it has none that can be read.
std::optional<ApplicationVersion> heldIdentity(const Platform::HeldFolder& folder);

// True when `folder`, found under a copy's name, is what this installer leaves there:
// a folder of the user that nobody else may write, holding an application of this
// product, or one that ditto left cut short when it died (mode 0700, nothing but
// "Contents").
bool isLeftoverCopy(const Platform::HeldFolder& folder);

// Deals with every staging copy ".Kavex.install-<uuid>.app" in `parent`, the
// target's folder, whose installed application is `installed`. A copy of this product
// that holds the same build as `installed` or a newer one, or any when nothing is
// installed, was never swapped in: it is removed. One that holds an older build is
// the previous application, left under the copy's name by a crash between the
// exchange and the move to the backup name: it is moved to
// ".Kavex.previous-<uuid>.app". A copy without a readable identity is removed only
// when it is what ditto leaves when it dies (mode 0700, nothing but "Contents"); an
// application of another product, or any other folder, stays. Only real folders (not
// links) owned by the user and named exactly so are touched, through `files`, and
// nothing at all where another user could rename items in `parent` or a folder above
// it (Platform::othersMayRearrange): there a folder of the user's, renamed to such a
// name by someone else, can look just like a leftover. Never throws: what cannot be
// dealt with stays.
void reclaimStagingCopies(const std::filesystem::path& parent, const std::optional<ApplicationVersion>& installed,
                          Platform::FileOperations& files) noexcept;

// For a run that installs nothing (the installed build is already current): when
// the folder of `target` holds staging copies, takes the install lock without
// waiting, reads the installed identity again (validateTarget with `home`) and
// reclaims them as reclaimStagingCopies does. Nothing happens when no copy is there
// or another installer holds the lock. Never throws.
void reclaimStagingCopiesOnTheirOwn(const std::filesystem::path& target, const std::filesystem::path& home,
                                    Platform::FileOperations& files) noexcept;

// Removes every backup ".Kavex.previous-<uuid>.app" in `parent` except `keep` and the
// folders that `kept` describes (by device and inode: the application just installed
// and the previous one, wherever they have been renamed): a real folder of the
// user's, named exactly so, that nobody else may write and that holds an application
// of this product. Where another user could rename items in `parent` or a folder
// above it, such a user could have put any folder of the user's under a backup's name:
// there a backup goes only when its seal also holds (codesign through `execute`, on
// the folder examined), so that at worst a redundant copy of Kavex is lost, never
// other data. Never throws.
void removeOlderBackups(const std::filesystem::path& parent, const std::filesystem::path& keep,
                        const std::vector<struct stat>& kept, Platform::FileOperations& files,
                        const ToolRunner& execute) noexcept;

}  // namespace Kavex::InstallerCore
