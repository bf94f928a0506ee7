#include "app/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "install/identity.h"
#include "install/runner.h"
#include "kavex/build_settings.h"
#include "platform/paths.h"
#include "safety/process_safety.h"
#include "trust/core.h"
#include "trust/image.h"
#include "trust/manifest.h"
#include "trust/trust_key.h"

namespace KavexInstallerMain {
namespace {

// False when not all of `text` could be written.
bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

int failWith(std::string_view description) {
  writeAll(STDERR_FILENO, readableText(description) + "\n");
  return 1;
}

int printResult(const nlohmann::json& document) {
  // nlohmann's objects keep their members sorted by name; dump() is compact.
  if (writeAll(STDOUT_FILENO, document.dump() + "\n")) return 0;
  // A result nobody received is no success.
  return failWith(std::system_error(errno, std::system_category(), "cannot write the result").what());
}

// As a file URL made from a path: relative to the working folder, without a
// trailing "/".
std::filesystem::path absolutePath(const std::string& argument) {
  std::string path = std::filesystem::absolute(argument).string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

int verifyOnlyChecked(std::string_view keyText, const std::string& manifestPath, const std::string& imagePath,
                      const std::string& bundlePath) {
  const auto key = InstallerTrust::decodePublicKey(keyText);
  if (!key) return failWith(invalidArgumentsFailure);

  const Release release =
      InstallerCore::verifyManifest(InstallerCore::readManifestFile(absolutePath(manifestPath)), *key);
  InstallerCore::verifyDMG(absolutePath(imagePath), release);
  const std::filesystem::path bundle = absolutePath(bundlePath);
  const ApplicationVersion installed = InstallerCore::version(bundle);
  const ApplicationVersion expected{std::string(InstallerCore::bundleIdentifier), release.version, release.build};
  if (installed != expected) InstallerCore::fail(std::string(differsFailure));
  InstallerCore::run(Platform::toolPath(BuildSettings::codesign).string(),
                     {"--verify", "--deep", "--strict", bundle.string()});

  return printResult({{"build", release.build},
                      {"readOnly", true},
                      {"sha256", release.sha256},
                      {"size", release.size},
                      {"verified", true},
                      {"version", release.version}});
}

int checkProcesses() { return printResult({{"idle", ProcessSafety::idle()}, {"readOnly", true}}); }

}  // namespace

int verifyOnly(std::string_view keyText, const std::string& manifestPath, const std::string& imagePath,
               const std::string& bundlePath) {
  try {
    return verifyOnlyChecked(keyText, manifestPath, imagePath, bundlePath);
  } catch (const std::exception& error) {
    return failWith(error.what());
  }
}

std::string readableText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string readable;
  readable.reserve(text.size());
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const auto continuation = [&](std::size_t at) { return at < text.size() && (byte(at) & 0xC0) == 0x80; };
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    bool valid = length > 0;
    for (std::size_t i = 1; valid && i < length; ++i) valid = continuation(at + i);
    if (valid && length == 3) {
      const unsigned char second = byte(at + 1);
      valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F);  // overlong, surrogate
    }
    if (valid && length == 4) {
      const unsigned char second = byte(at + 1);
      valid = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);  // overlong, past U+10FFFF
    }
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
    const bool c1 = valid && length == 2 && lead == 0xC2 && byte(at + 1) <= 0x9F;
    if (!valid || c1) {
      readable += kReplacement;
      at += valid ? length : 1;
    } else {
      readable.append(text.substr(at, length));
      at += length;
    }
  }
  return readable;
}

int main(const std::vector<std::string>& arguments, const std::function<int()>& window) {
  try {
    if (arguments.size() < 2) {
      if (window) return window();
      return failWith("kavex-installer: this program was built without its window");
    }
    if (arguments.size() == 5) {
      if (arguments[1] == "--verify-only") {
        return verifyOnly(InstallerTrust::publicKeySPKI, arguments[2], arguments[3], arguments[4]);
      }
      return failWith(invalidArgumentsFailure);
    }
    if (arguments.size() == 2 && arguments[1] == "--check-processes") return checkProcesses();
    return failWith(invalidArgumentsFailure);
  } catch (const std::exception& error) {
    return failWith(error.what());
  }
}

}  // namespace KavexInstallerMain
