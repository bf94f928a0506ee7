// Applying a delta patch: the release's bundle made from the installed build's bundle.
#pragma once

#include <cstdint>
#include <filesystem>

#include "install/patch_format.h"

namespace Kavex::InstallerCore {

// Makes the bundle that `patch` describes as the new folder `destination`, whose
// parent only the caller may enter, from the bundle whose open folder is
// `baseFolder` (`base` names it in errors).
// - A base file is opened below the base folder one folder at a time, never through
//   a link; one that is absent, a link, not a regular file, or that another user or
//   group may write is refused: it could change under its mapping while it is read.
// - Before anything is written, the new files' sizes and those of the base files
//   taken whole must fit in `room` bytes (and in maximumPatchedBytes).
// - A patched or added file is decoded straight into a mapped file of its size, a
//   patched one with its base file mapped read-only as the frame's prefix, so that the
//   memory held is the decoder's own, whatever the file sizes. Its data must be one
//   zstd frame that declares that size and decodes to exactly it, or a patched file's
//   difference (install/patch_difference.h), whose streams are decoded a bounded
//   window at a time.
// - Folders are made 0700 and given their modes and times once everything in them is
//   written, the bundle folder last; files are written 0600 and then given theirs.
// - Throws PatchError for what the patch or the base bundle do not allow, and
//   std::system_error when an item cannot be read or written. On any failure nothing
//   is left at `destination`.
// What comes out is checked by no one here: the caller checks it against the seal.
void applyPatch(const Patch& patch, int baseFolder, const std::filesystem::path& base,
                const std::filesystem::path& destination, std::uint64_t room = maximumPatchedBytes);

// The same from the bundle folder at `base`, a final link followed.
void applyPatch(const Patch& patch, const std::filesystem::path& base, const std::filesystem::path& destination);

}  // namespace Kavex::InstallerCore
