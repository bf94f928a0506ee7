// Checks a downloaded installer image against the signed release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/records.h"
#include "platform/files.h"

namespace Kavex::InstallerCore {

inline constexpr std::string_view sizeMismatchFailure = "Размер установщика не совпадает с подписанным манифестом.";
inline constexpr std::string_view checksumFailure = "Контрольная сумма установщика не совпала. Установка отменена.";
inline constexpr std::size_t imageReadChunk = 1'048'576;

// Returns when `image` is a regular file (not a symbolic link) of exactly
// `release.size` bytes whose SHA-256 is `release.sha256`. Throws
// InstallerFailure(sizeMismatchFailure) for another type or size, checked before any
// byte is read; InstallerFailure(checksumFailure) for another digest;
// std::system_error, with the system's text, when the item cannot be examined,
// opened or read. Reads in 1 MiB chunks with bounded memory; never changes, moves
// or removes the file.
void verifyDMG(const std::filesystem::path& image, const Release& release);

// The same for any download signed by its size and SHA-256, with the same failures,
// giving the file still open: what is read afterwards is what was checked, whatever
// becomes of the name.
Platform::OpenedFile openVerifiedDownload(const std::filesystem::path& file, std::int64_t size,
                                          const std::string& sha256);

}  // namespace Kavex::InstallerCore
