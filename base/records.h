// Plain immutable records passed between the subsystems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Kavex {

// One release as guaranteed by a verified manifest. Only manifest verification
// builds one; everything else reads it. No equality on purpose.
struct Release {
  std::string version;  // "major.minor.patch", each 0 or 1-6 digits without a leading zero
  std::int64_t build;   // 1 ... 999,999,999
  std::string url;      // https on the update host, path /downloads/Kavex-NAME.dmg
  std::string sha256;   // 64 lower-case hexadecimal digits
  std::int64_t size;    // 1 ... InstallerCore::maximumInstallerSize bytes
};

// Who an application bundle claims to be, read from its Info.plist.
struct ApplicationVersion {
  std::string identifier;
  std::string version;
  std::int64_t build;

  friend bool operator==(const ApplicationVersion&, const ApplicationVersion&) = default;
};

// The outcome of a successful installation.
struct InstallationResult {
  std::filesystem::path target;
  std::optional<std::filesystem::path> backup;  // absent when nothing was installed before
  ApplicationVersion version;
};

}  // namespace Kavex
