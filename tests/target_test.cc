// Install target validation: which paths, folders and installed applications an
// ordinary user may install over. The permission cases run as an unprivileged user,
// since root passes every permission check.
#include "install/target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/identity.h"
#include "support/child_process.h"
#include "support/private_root.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using InstallerCore::validateTarget;
using testing_support::kNobody;
using testing_support::runAs;
using testing_support::TemporaryFolder;
using testing_support::writeBundleIdentity;

// Each expected outcome is compared as one whole string, as the rows show: describe's text when
// validation returns, or the exception's type name, a colon and its message when validation
// throws.
const std::string kInvalid = "InstallerFailure: Недопустимый путь установки Kavex.";
const std::string kSymlink = "InstallerFailure: Установка через символическую ссылку запрещена.";
const std::string kUnsafeFolder = "InstallerFailure: Папка установки имеет небезопасные права.";
const std::string kAdministrator =
    "InstallerFailure: Для этой установки нужны права администратора. Обновите Kavex в папке «Программы» вручную.";
const std::string kUnsafeApplication =
    "InstallerFailure: Существующее приложение принадлежит другому пользователю или имеет небезопасные права. "
    "Используйте ручную установку.";
const std::string kOtherApplication = "InstallerFailure: В выбранной папке находится другое приложение.";
// The text describe gives for the application that makeApplication writes with its default
// identifier: identifier, version and build joined by single spaces.
const std::string kInstalled = "local.veilstride.mac 2.0.0 200";

// Turns validateTarget's result into one comparable string: "nothing" when no application is found
// at the target, otherwise identifier, version and build, so that version 2.0.0 and build 200 give
// the kInstalled text.
std::string describe(const std::optional<ApplicationVersion>& identity) {
  if (!identity) return "nothing";
  return identity->identifier + " " + identity->version + " " + std::to_string(identity->build);
}

// Validates under runAs as `user`, so the permission checks see that user and not root; the
// outcome comes back as describe's text or as the text of what was thrown.
std::string validateAs(uid_t user, const fs::path& target, const fs::path& home, bool createParent) {
  return runAs(user, [&] { return describe(validateTarget(target, home, createParent)); });
}

// Sets owner and group both to the number `user`, on `path` and, when it is a real folder, on
// everything below it. lchown and symlink_status change links themselves and never follow them,
// and the recursive iterator does not enter linked folders. An ASSERT here ends only this helper,
// not the calling test.
void giveTo(const fs::path& path, uid_t user) {
  ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
    }
  }
}

// Unlike giveTo, chmod follows a link, so this is only used on real folders and bundles.
void setMode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// Writes Info.plist with version 2.0.0 and build 200, then sets the bundle folder to 0755, the
// mode the accepted rows expect; a different identifier makes another product's bundle.
void makeApplication(const fs::path& bundle, std::string_view identifier = "local.veilstride.mac") {
  writeBundleIdentity(bundle, identifier, "2.0.0", "200");
  setMode(bundle, 0755);
}

// Each row spells a target that differs from an allowed one only in its text (case, a doubled or
// trailing slash, a dot or dot-dot component, a relative path, another folder). Each must be
// refused as invalid even with createParent set.
TEST(TargetValidation, RefusesEveryOtherPathBeforeLookingAtTheDisk) {
  const fs::path home = "/nonexistent/home/u";
  struct Row {
    std::string target;
    std::string home;
  };
  const std::vector<Row> rows = {
      {"/nonexistent/home/u/Desktop/Kavex.app", home},
      {"/Applications/Other.app", home},
      {"/Applications/kavex.app", home},
      {"/Applications//Kavex.app", home},
      {"/Applications/Kavex.app/", home},
      {"/Applications/./Kavex.app", home},
      {"/Applications/Kavex.app/..", home},
      {"Applications/Kavex.app", home},
      {"/nonexistent/home/u/Applications/Kavex.app/", home},
      {"/nonexistent/home/u/Applications/../Applications/Kavex.app", home},
      {"/nonexistent/home/u//Applications/Kavex.app", home},
      {"/nonexistent/home/u/applications/Kavex.app", home},
      // The personal target formed from a home with a dot component.
      {"/nonexistent/../home/u/Applications/Kavex.app", "/nonexistent/../home/u"},
      {"/nonexistent/./u/Applications/Kavex.app", "/nonexistent/./u"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    const std::string outcome = testing_support::runForked(
        [&] { return describe(validateTarget(row.target, row.home, /*createParent=*/true)); });
    EXPECT_EQ(outcome, kInvalid);
  }
  // No row may have created anything: with createParent true, a validator that touched the disk
  // before refusing could have made /nonexistent.
  EXPECT_FALSE(fs::exists("/nonexistent"));
}

// Each row gets a fresh home owned by the user. `prepare` builds the row's case in it as root,
// validation then runs as the user, and `afterwards` checks side effects, such as whether
// Applications now exists.
TEST(TargetValidation, PersonalTargetAsAnOrdinaryUser) {
  TemporaryFolder base;
  // The homes lie in a folder the user owns, below a base that every user can search, so the user
  // can reach every row's home.
  const fs::path folder = testing_support::folderOwnedBy(base, "nobody", kNobody);
  struct Row {
    std::string name;
    std::function<void(const fs::path& home)> prepare;  // as root, in a home owned by the user
    bool createParent;
    std::string expected;
    std::function<void(const fs::path& home)> afterwards = [](const fs::path&) {};
  };
  const auto applications = [](const fs::path& home) { return home / "Applications"; };
  const auto target = [](const fs::path& home) { return home / "Applications/Kavex.app"; };
  // Makes an empty Applications with the given owner and mode; a mode of 0555 leaves the user
  // unable to write in it.
  const auto folderWithMode = [&](mode_t mode, uid_t owner) {
    return [=](const fs::path& home) {
      fs::create_directory(applications(home));
      giveTo(applications(home), owner);
      setMode(applications(home), mode);
    };
  };
  // Applications goes to the user first and recursively, so the later giveTo hands the bundle
  // alone to appOwner. Modes are set last, the folder's after the bundle's; the test runs as root,
  // so a 0555 folder does not block that.
  const auto installed = [&](mode_t folderMode, mode_t appMode, uid_t appOwner,
                             std::string_view identifier = "local.veilstride.mac") {
    return [=](const fs::path& home) {
      fs::create_directory(applications(home));
      makeApplication(target(home), identifier);
      giveTo(applications(home), kNobody);
      giveTo(target(home), appOwner);
      setMode(target(home), appMode);
      setMode(applications(home), folderMode);
    };
  };
  // For rows where validation must not create Applications (createParent false) or must leave an
  // existing link to a folder in place; fs::exists follows such a link.
  const auto stays = [&](bool exists) {
    return [=](const fs::path& home) { EXPECT_EQ(fs::exists(applications(home)), exists); };
  };

  const std::vector<Row> rows = {
      {"no Applications folder", [](const fs::path&) {}, false, "nothing", stays(false)},
      {"Applications folder made on request", [](const fs::path&) {}, true, "nothing",
       [&](const fs::path& home) {
         // With createParent true and no Applications folder, validation makes it as the user,
         // with mode 0700, and still reports that nothing is installed.
         struct stat made {};
         ASSERT_EQ(::stat(applications(home).c_str(), &made), 0);
         EXPECT_EQ(made.st_mode & 07777, 0700u);
         EXPECT_EQ(made.st_uid, kNobody);
       }},
      {"home missing", [](const fs::path& home) { fs::remove(home); }, true,
       "std::system_error: cannot create <home>/Applications: No such file or directory"},
      {"parent 0777", folderWithMode(0777, kNobody), false, kUnsafeFolder},
      {"parent 0775 of the user, empty", folderWithMode(0775, kNobody), false, "nothing"},
      {"parent 0775 of root, empty", folderWithMode(0775, 0), false, "nothing"},
      {"parent 0775 with an app", installed(0775, 0755, kNobody), false, kInstalled},
      {"parent a plain file",
       [&](const fs::path& home) {
         // A regular file where the Applications folder belongs counts as an unsafe folder, not as
         // a missing one.
         testing_support::writeFile(applications(home), "");
         giveTo(applications(home), kNobody);
       },
       false, kUnsafeFolder},
      {"app 0755 of the user", installed(0755, 0755, kNobody), false, kInstalled},
      {"app 0700 of the user", installed(0755, 0700, kNobody), false, kInstalled},
      {"app 0775", installed(0755, 0775, kNobody), false, kUnsafeApplication},
      {"app 0757", installed(0755, 0757, kNobody), false, kUnsafeApplication},
      {"app of another owner", installed(0755, 0755, 0), false, kUnsafeApplication},
      {"plain file named Kavex.app",
       [&](const fs::path& home) {
         // A regular file at the target itself counts as an unsafe application, not as an empty
         // place.
         fs::create_directory(applications(home));
         testing_support::writeFile(target(home), "");
         giveTo(applications(home), kNobody);
       },
       false, kUnsafeApplication},
      {"unwritable parent with an app", installed(0555, 0755, kNobody), false, kAdministrator},
      {"unwritable parent without an app", folderWithMode(0555, kNobody), false, "nothing"},
      {"another product's bundle", installed(0755, 0755, kNobody, "local.veilstride.mac.beta"), false,
       kOtherApplication},
      {"bundle without Info.plist",
       [&](const fs::path& home) {
         // Starts from a valid installed application and then removes Info.plist, so reading the
         // identity fails with the system error and its path.
         installed(0755, 0755, kNobody)(home);
         fs::remove(target(home) / "Contents/Info.plist");
       },
       false,
       "std::system_error: cannot read <home>/Applications/Kavex.app/Contents/Info.plist: No such file or directory"},
      {"bundle with a bad version",
       [&](const fs::path& home) {
         // The version "2.0" has two parts, and this row expects its own refusal for it.
         // Applications goes to the user before the bundle gets 0755, so ownership and mode match
         // an accepted application and only the version differs.
         fs::create_directory(applications(home));
         writeBundleIdentity(target(home), "local.veilstride.mac", "2.0", "200");
         giveTo(applications(home), kNobody);
         setMode(target(home), 0755);
       },
       false, "InstallerFailure: Не удалось проверить версию приложения."},
      {"Kavex.app a link to an app",
       [&](const fs::path& home) {
         // Real.app is a valid application, so the link's target passes every other check and only
         // the link at the target is refused.
         fs::create_directory(applications(home));
         makeApplication(home / "Real.app");
         fs::create_symlink(home / "Real.app", target(home));
         giveTo(home, kNobody);
       },
       false, kSymlink},
      {"Kavex.app a dangling link",
       [&](const fs::path& home) {
         // A dangling link is refused the same way, so the refusal does not depend on the link's
         // target existing.
         fs::create_directory(applications(home));
         fs::create_symlink(home / "nowhere", target(home));
         giveTo(home, kNobody);
       },
       false, kSymlink},
      {"Applications a link",
       [&](const fs::path& home) {
         // Applications is a relative link to a real folder in the home. Even with createParent
         // true it is refused, and stays(true) checks that the link was left where it was.
         fs::create_directory(home / "elsewhere");
         fs::create_symlink("elsewhere", applications(home));
         giveTo(home, kNobody);
       },
       true, kSymlink, stays(true)},
  };
  // Homes are named home0, home1, … so that what one row leaves behind cannot affect a later row.
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path home = folder / ("home" + std::to_string(index++));
    fs::create_directory(home);
    giveTo(home, kNobody);
    row.prepare(home);
    std::string outcome = validateAs(kNobody, target(home), home, row.createParent);
    // Error messages contain the home path, which differs from row to row; only its first
    // occurrence becomes "<home>", so each row can state a fixed text.
    if (const auto at = outcome.find(home.string()); at != std::string::npos)
      outcome.replace(at, home.string().size(), "<home>");
    EXPECT_EQ(outcome, row.expected);
    row.afterwards(home);
  }

  // A link anywhere above the target, however high.
  const fs::path real = folder / "real-home";
  fs::create_directories(real / "Applications");
  makeApplication(real / "Applications/Kavex.app");
  giveTo(real, kNobody);
  // linked-home points at real-home, so the same application reached through the link is refused
  // while its real path passes.
  fs::create_symlink(real, folder / "linked-home");
  EXPECT_EQ(validateAs(kNobody, folder / "linked-home/Applications/Kavex.app", folder / "linked-home", true), kSymlink);
  EXPECT_EQ(validateAs(kNobody, real / "Applications/Kavex.app", real, true), kInstalled);
}

// The system target, in a root of the test's own: the machine's "/Applications" is
// never touched.
TEST(TargetValidation, SystemTargetInAPrivateRoot) {
  // Outcomes are gathered as lines inside the private root and compared outside it, after
  // runInPrivateRoot has returned.
  TemporaryFolder scratch;
  const std::string outcome = testing_support::runInPrivateRoot(scratch.path(), [] {
    const fs::path target = "/Applications/Kavex.app";
    std::string lines;
    // The default home "/nowhere" does not exist, so only the system target can apply; the "/" row
    // uses a home whose personal target is the same path.
    const auto check = [&](const std::string& name, uid_t user, bool createParent, const fs::path& home = "/nowhere") {
      lines += name + ": " + validateAs(user, target, home, createParent) + "\n";
    };
    // With no /Applications folder, neither the user nor root with createParent creates it for the
    // system target, as the "created: no" line checks.
    fs::remove_all("/Applications");
    check("missing, as the user", kNobody, true);
    // With "/" as home the personal target is the system target too.
    check("missing, as root with home /", 0, true, "/");
    lines += std::string("created: ") + (fs::exists("/Applications") ? "yes" : "no") + "\n";

    fs::create_directory("/Applications");
    setMode("/Applications", 0755);
    check("root's folder, empty", kNobody, false);
    // The bundle is the user's, but root's 0755 folder does not let the user replace it, so
    // administrator rights are required.
    makeApplication(target);
    giveTo(target, kNobody);
    check("root's folder with the user's app", kNobody, false);
    // A world-writable /Applications is refused as unsafe although root owns it.
    setMode("/Applications", 0777);
    check("folder 0777", kNobody, false);
    setMode("/Applications", 0755);
    // Once the user owns /Applications, the same application is accepted as installed.
    giveTo("/Applications", kNobody);
    check("the user's folder with the user's app", kNobody, false);
    return lines;
  });
  EXPECT_EQ(outcome,
            "missing, as the user: nothing\n"
            "missing, as root with home /: nothing\n"
            "created: no\n"
            "root's folder, empty: nothing\n"
            "root's folder with the user's app: " +
                kAdministrator +
                "\n"
                "folder 0777: " +
                kUnsafeFolder +
                "\n"
                "the user's folder with the user's app: " +
                kInstalled + "\n");
  // Nothing made inside the private root may appear under the scratch folder's merged view.
  EXPECT_FALSE(fs::exists(scratch / "merged/Applications/Kavex.app")) << "the private root leaked";
}

}  // namespace

namespace {

// The system target is personalTarget of a separate folder, so no real system path is read. When
// homeIsRoot the two targets are the same path and only one of them is offered.
TEST(OfferedTargets, WhereAnApplicationIsOrTheHomeWhenThereIsNone) {
  struct Row {
    const char* name;
    bool personal;  // an application in the home's Applications folder
    bool system;    // one at the shared target
    bool homeIsRoot;
    std::vector<std::string> offered;
    bool installed;
  };
  const std::vector<Row> rows = {
      {"none: the home, to install", false, false, false, {"personal"}, false},
      {"in the home only", true, false, false, {"personal"}, true},
      {"shared only", false, true, false, {"system"}, true},
      {"both, the home first", true, true, false, {"personal", "system"}, true},
      {"the home is the root: one target", true, true, true, {"personal"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    const fs::path root = row.homeIsRoot ? home : folder.path() / "root";
    const fs::path personal = InstallerCore::personalTarget(home);
    const fs::path system = InstallerCore::personalTarget(root);
    // create_directories makes the target bundle's folder itself, so an application counts as
    // present here.
    if (row.personal) fs::create_directories(personal);
    if (row.system) fs::create_directories(system);
    // Existing applications are offered with the home's first. With none, the personal target is
    // offered and installed is false.
    const InstallerCore::OfferedTargets offered = InstallerCore::offeredTargets(home, system);
    std::vector<std::string> names;
    for (const auto& target : offered.targets)
      names.push_back(target == personal ? "personal" : target == system ? "system" : target.string());
    EXPECT_EQ(names, row.offered);
    EXPECT_EQ(offered.installed, row.installed);
  }
}

}  // namespace

}  // namespace Kavex
