/*
 * Runs kavex-installer's command-line side. main picks a mode from the argument count and the
 * first flag: an empty command line goes to the supplied window callback, and otherwise it runs
 * either a read-only release verification or a process check. Both modes print one compact JSON
 * line through printResult. Any exception reaching verifyOnly or main ends in failWith, which
 * writes a cleaned description to standard error and gives status 1. Verification goes from
 * manifest and key, to image, to the installed bundle's version and then its code signature.
 */
#include "app/command_line.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "text/shown_text.h"
#include "base/failure.h"
#include "base/records.h"
#include "install/bundle_check.h"
#include "install/identity.h"
#include "platform/descriptors.h"
#include "platform/messages.h"
#include "safety/process_safety.h"
#include "trust/bytes.h"
#include "trust/image.h"
#include "trust/manifest.h"
#include "trust/trust_key.h"

namespace Kavex::KavexInstallerMain {
namespace {

int failWith(std::string_view description) {
  // The description goes through shownDescription first, so control and format characters in an
  // exception's text reach the terminal as replacements; the newline is joined before the single
  // writeAll call.
  Platform::writeAll(STDERR_FILENO, Text::shownDescription(description) + "\n");
  return 1;
}

int printResult(const nlohmann::json& document) {
  // nlohmann's objects keep their members sorted by name; dump() is compact.
  const int error = Platform::writeAll(STDOUT_FILENO, document.dump() + "\n");
  // writeAll gives 0 on success and otherwise an error number, which is wrapped as a system_error
  // for its message.
  if (error == 0) return 0;
  // A result nobody received is no success.
  return failWith(
      std::system_error(error, std::system_category(), Platform::translated("cannot write the result")).what());
}

// As a file URL made from a path: relative to the working folder, without a
// trailing "/".
std::filesystem::path absolutePath(const std::string& argument) {
  // For example, "app/Kavex.app/" run from /tmp becomes "/tmp/app/Kavex.app"; the size check keeps
  // a lone "/".
  std::string path = std::filesystem::absolute(argument).string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

int verifyOnlyChecked(std::string_view keyText, const std::string& manifestPath, const std::string& imagePath,
                      const std::string& bundlePath) {
  const auto key = InstallerTrust::decodePublicKey(keyText);
  // A key text that does not decode gets the same message and status as a malformed command line.
  if (!key) return failWith(invalidArgumentsFailure);

  const Release release =
      InstallerCore::verifyManifest(InstallerCore::readManifestFile(absolutePath(manifestPath)), *key);
  InstallerCore::verifyDMG(absolutePath(imagePath), release);
  const std::filesystem::path bundle = absolutePath(bundlePath);
  const ApplicationVersion installed = InstallerCore::version(bundle);
  // The version read from the bundle must equal the manifest's release identity before its code
  // signature is checked.
  if (installed != InstallerCore::releaseIdentity(release)) InstallerCore::fail(std::string(differsFailure));
  InstallerCore::verifyCodeSignature(bundle);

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

int main(const std::vector<std::string>& arguments, const std::function<int()>& window) {
  try {
    if (arguments.size() < 2) {
      // An empty `window` is the default `main` is given when no window was built in.
      if (window) return window();
      return failWith("kavex-installer: this program was built without its window");
    }
    // Exactly five elements: program path, flag and three paths. Five elements with any other flag
    // are refused here.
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

}  // namespace Kavex::KavexInstallerMain
