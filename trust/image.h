// Checks a downloaded installer image against the signed release.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/failure.h"
#include "base/records.h"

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

}  // namespace Kavex::InstallerCore
