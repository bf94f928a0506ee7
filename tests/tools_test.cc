// The Linux stand-ins hdiutil and ditto and the image command of kavex-release, run
// as processes on real bundles and real SquashFS images mounted with squashfuse (as
// root: /dev/fuse is root's only here). Every fixture that mounts unmounts whatever
// is left below its folder in its teardown, also after a failed assertion.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/build_settings.h"

#include "platform/mount_table.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "trust/crypto.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::ChildResult;
using testing_support::entries;
using testing_support::kCodesign;
using testing_support::kDitto;
using testing_support::kHdiutil;
using testing_support::kNobody;
using testing_support::kRelease;
using testing_support::kSealingKey;
using testing_support::makeSocket;
using testing_support::readFile;
using testing_support::runChild;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

// The fingerprint of the build's code-signing key as the publisher's tool shows it; kavex-release
// names it in every refusal of a seal.
const std::string kSealFingerprint = testing_support::keyFingerprint(BuildSettings::codesignPublicKey);
// The exact standard error of each refused hdiutil argument list, final newline included.
const std::string kUsage =
    "usage: hdiutil attach IMAGE -readonly -nobrowse -noautoopen -mountpoint DIR | hdiutil detach DIR [-force]\n";

// ---- Mounts ----

void unmountBelow(const fs::path& folder) {
  // Unmounts in reverse table order, so a mount made inside an earlier one goes first. FUSE mounts
  // go through fusermount3 -uz, which detaches lazily; others through umount2 with MNT_DETACH.
  // Results are ignored, so teardown goes on past any mount it cannot remove.
  auto mounts = testing_support::mountsBelow(folder);
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
    if (mount->type.starts_with("fuse")) {
      runChild({"/usr/bin/fusermount3", "-uz", mount->point.string()});
    } else {
      ::umount2(mount->point.c_str(), MNT_DETACH);
    }
  }
}

// With workingFolder set, relative image and mount point arguments resolve there.
ChildResult hdiutil(const std::vector<std::string>& arguments, const fs::path& workingFolder = {}) {
  std::vector<std::string> command{kHdiutil.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runChild(command, workingFolder);
}

std::vector<std::string> attachArguments(const fs::path& image, const fs::path& folder) {
  // The only argument list that attach accepts: the verb, the image, four options in this order,
  // then the mount point.
  return {"attach", image.string(), "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", folder.string()};
}

ChildResult attach(const fs::path& image, const fs::path& folder, const fs::path& workingFolder = {}) {
  return hdiutil(attachArguments(image, folder), workingFolder);
}

// ---- Bundles and images ----

fs::path makeBundle(const fs::path& parent, const std::string& version, const std::string& build) {
  // The parent is created first, and the bundle inside it gets the folder name that the tools
  // require.
  fs::create_directories(parent);
  const fs::path bundle = parent / "Kavex.app";
  testing_support::makeTestApp(bundle, version, build);
  return bundle;
}

ChildResult buildImage(const fs::path& bundle, const fs::path& image) {
  return runChild({kRelease.string(), "image", "--app", bundle.string(), "--output", image.string()});
}

// Each version gets its own bundle folder and image name, so several images can share one folder.
// A failed build throws with kavex-release's standard error, so no test goes on with a missing
// image.
fs::path makeImage(const fs::path& folder, const std::string& version, const std::string& build) {
  const fs::path bundle = makeBundle(folder / ("bundle-" + version), version, build);
  const fs::path image = folder / ("Kavex-" + version + ".dmg");
  const auto built = buildImage(bundle, image);
  if (built.exitStatus != 0) throw std::runtime_error("kavex-release image failed: " + built.standardError);
  return image;
}

void seal(const fs::path& bundle) {
  // Seals again with the demo sealing key; a bundle changed after sealing is otherwise refused by
  // the image command, as the broken-seal row of RefusalsLeaveNoFileBehind shows.
  const auto sealed = runChild({kRelease.string(), "seal", "--key", kSealingKey.string(), bundle.string()});
  if (sealed.exitStatus != 0) throw std::runtime_error("kavex-release seal failed: " + sealed.standardError);
}

ChildResult codesign(const fs::path& bundle) {
  return runChild({kCodesign.string(), "--verify", "--deep", "--strict", bundle.string()});
}

std::string randomBytes(std::size_t size, unsigned seed) {
  // Deterministic for each seed: each byte is the low byte of one mt19937 output, so a large file
  // has the same content on every run and differs between seeds.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// ---- Trees ----

// Every item at and below `root` by relative path: kind, permission bits, access
// and modification times to the nanosecond, link target, and SHA-256 of a file's
// content. An item is examined before its folder is listed, and contents are read
// last, so that the walk moves no time that it records.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> items;
  std::vector<std::pair<std::string, fs::path>> files;
  // Each item is described from lstat before its folder is entered, so links are recorded and
  // never followed. Names are relative, "." for the root and "a/b" below it.
  std::function<void(const fs::path&, const std::string&)> visit = [&](const fs::path& path, const std::string& name) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot examine " + path.string());
    std::ostringstream description;
    // The layout is kind, " mode ", octal bits with set-ID bits, then atime and mtime as
    // seconds.nanoseconds, e.g. "folder mode 555 atime …"; the substr checks in the tests rely on
    // this prefix.
    description << (S_ISDIR(status.st_mode)   ? "folder"
                    : S_ISREG(status.st_mode) ? "file"
                    : S_ISLNK(status.st_mode) ? "link"
                                              : "other")
                << " mode " << std::oct << (status.st_mode & 07777) << std::dec << " atime " << status.st_atim.tv_sec
                << '.' << status.st_atim.tv_nsec << " mtime " << status.st_mtim.tv_sec << '.' << status.st_mtim.tv_nsec;
    if (S_ISLNK(status.st_mode)) description << " -> " << fs::read_symlink(path).string();
    items[name] = description.str();
    if (S_ISREG(status.st_mode)) files.emplace_back(name, path);
    if (S_ISDIR(status.st_mode)) {
      // entries gives sorted names, so the walk takes the same order on equal trees.
      for (const auto& entry : entries(path)) visit(path / entry, name == "." ? entry : name + "/" + entry);
    }
  };
  visit(root, ".");
  for (const auto& [name, path] : files) items[name] += " sha256 " + testing_support::sha256Hex(readFile(path));
  return items;
}

// The items at and below `root` whose owner or group is not the one given.
std::vector<std::string> itemsNotOwnedBy(const fs::path& root, uid_t owner, gid_t group) {
  // The root counts as well. An item that lstat cannot examine is reported too, rather than
  // skipped.
  std::vector<std::string> strangers;
  std::vector<fs::path> items{root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) items.push_back(entry.path());
  for (const auto& item : items) {
    struct stat status {};
    if (::lstat(item.c_str(), &status) != 0 || status.st_uid != owner || status.st_gid != group) {
      strangers.push_back(item.string());
    }
  }
  return strangers;
}

// Gives `path` and everything below it distinct times to the nanosecond. Access times
// lie ahead of now, so that reading or listing an item (relatime) never moves them.
void giveDistinctTimes(const fs::path& path) {
  std::vector<fs::path> items{path};
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) items.push_back(entry.path());
  }
  // Sorting fixes each item's index, and so its times, by path: equal trees get equal times.
  std::sort(items.begin(), items.end());
  const time_t now = ::time(nullptr);
  long index = 0;
  for (const auto& item : items) {
    ++index;
    // Access time is ten days (864000 s) after now plus index seconds, with 987000 + index
    // nanoseconds. Modification time is 1500000000 + 1000·index seconds with 123000 + index
    // nanoseconds: the third item gets mtime 1500003000.000123003.
    const timespec times[2] = {{now + 864'000 + index, 987'000 + index},
                               {1'500'000'000 + index * 1000, 123'000 + index}};
    // AT_SYMLINK_NOFOLLOW sets a link's own times, so links get distinct times as well.
    ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << item;
  }
}

// A bundle-like tree with every kind of item that ditto copies, owned by `owner`,
// with distinct modes; times as giveDistinctTimes leaves them once it is complete.
void makePlainTree(const fs::path& root, uid_t owner) {
  fs::create_directories(root / "Contents/MacOS");
  fs::create_directories(root / "Contents/Resources/nested");
  fs::create_directories(root / "Contents/Empty");
  writeFile(root / "Contents/Info.plist", "<plist/>\n");
  // 3 MiB + 7 bytes (3145735), not a round size.
  writeFile(root / "Contents/MacOS/Veilstride", randomBytes((3u << 20) + 7, 1));
  writeFile(root / "Contents/MacOS/helper", "#!/bin/sh\n");
  writeFile(root / "Contents/Resources/strings.txt", "strings\n");
  writeFile(root / "Contents/Resources/private.key", "secret\n");
  writeFile(root / "Contents/Resources/empty", "");
  // A relative link, a link with the same target from deeper down, an absolute one, a dangling one
  // and a link to a folder: ditto must copy each as a link with its target text unchanged.
  fs::create_symlink("../Info.plist", root / "Contents/Resources/Info.plist");
  fs::create_symlink("../Info.plist", root / "Contents/Resources/nested/deeper");
  fs::create_symlink("/etc/hostname", root / "Contents/Resources/nested/absolute");
  fs::create_symlink("missing target", root / "Contents/Resources/nested/dangling");
  fs::create_directory_symlink("MacOS", root / "Contents/Current");

  std::vector<fs::path> items{root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) items.push_back(entry.path());
  // Sorted so that lchown reaches the items in a fixed order.
  std::sort(items.begin(), items.end());
  // The owner first: chown clears set-user-ID bits.
  for (const auto& item : items) ASSERT_EQ(::lchown(item.c_str(), owner, owner), 0) << item;
  // Applied after the ownership change; "" is the root itself. A std::map gives key order, not the
  // order written, and chmod as root is not blocked by the 0555 and 0700 folders above.
  const std::map<std::string, mode_t> modes = {
      {"", 0755},
      {"Contents", 0755},
      {"Contents/Info.plist", 0644},
      {"Contents/MacOS", 0755},
      {"Contents/MacOS/Veilstride", 0755},
      {"Contents/MacOS/helper", 04755},
      {"Contents/Resources/strings.txt", 0444},
      {"Contents/Resources/private.key", 0600},
      {"Contents/Resources/empty", 0640},
      {"Contents/Resources/nested", 0700},
      {"Contents/Empty", 0750},
      {"Contents/Resources", 0555},
  };
  for (const auto& [name, mode] : modes) ASSERT_EQ(::chmod((root / name).c_str(), mode), 0) << name;
}

ChildResult ditto(const fs::path& source, const fs::path& copy) {
  // Copies `source` to `copy`; every case here passes a `copy` that does not exist yet.
  return runChild({kDitto.string(), source.string(), copy.string()});
}

// Through setpriv rather than a child that gives up root itself: the tool may lie
// below a folder that only root can search (a clone in a private temporary folder),
// and setpriv still reaches it (measured).
ChildResult dittoAsNobody(const fs::path& source, const fs::path& copy) {
  // The real and effective user and group are set to 65534 and supplementary groups dropped, so
  // the copy meets an ordinary user's permission checks.
  return runChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kDitto.string(),
                   source.string(), copy.string()});
}

// A fresh canonical folder for the test that unmounts everything below it at the end.
class MountingTest : public testing::Test {
 protected:
  // TearDown runs after a failed ASSERT as well, and before the fixture's members are destroyed,
  // so mounts are gone before `folder` deletes its tree.
  void TearDown() override { unmountBelow(root); }

  TemporaryFolder folder;
  // Canonical, so paths compare equal to the mount table's resolved paths. It is declared after
  // `folder`, which must exist when this is initialized.
  const fs::path root = fs::canonical(folder.path());
};

// ---- hdiutil ----

class Hdiutil : public MountingTest {
 protected:
  // Both images, versions 2.1.0 and 3.0.0, are built once and shared by every test of the suite;
  // TearDownTestSuite frees them, and freeing images_ removes their folder.
  static void SetUpTestSuite() {
    images_ = new TemporaryFolder;
    first_ = new fs::path(makeImage(images_->path(), "2.1.0", "210"));
    second_ = new fs::path(makeImage(images_->path(), "3.0.0", "300"));
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    delete images_;
  }
  static const fs::path& image() { return *first_; }
  static const fs::path& otherImage() { return *second_; }

  fs::path newFolder(const std::string& name) {
    // Made directly below root, so TearDown unmounts whatever a test mounts on it.
    fs::create_directory(root / name);
    return root / name;
  }

 private:
  static TemporaryFolder* images_;
  static fs::path* first_;
  static fs::path* second_;
};
TemporaryFolder* Hdiutil::images_ = nullptr;
fs::path* Hdiutil::first_ = nullptr;
fs::path* Hdiutil::second_ = nullptr;

TEST_F(Hdiutil, AttachShowsTheBundleReadOnlyAndDetachUnmountsIt) {
  // Relative paths, an image name that reads like an option, and a mount point
  // whose name the mount table escapes.
  fs::copy_file(image(), root / "-Kavex.dmg");
  // The space in the name is escaped in the mount table, yet the mount's point must still equal
  // this path.
  const fs::path point = newFolder("mount point");
  // A relative image name starting with "-" and a relative mount point, both resolved in the
  // working folder root.
  const auto attached = attach("-Kavex.dmg", "mount point", root);
  ASSERT_EQ(attached.exitStatus, 0) << attached.standardError;
  EXPECT_EQ(attached.standardOutput, "");
  EXPECT_EQ(attached.standardError, "");

  const auto mounts = testing_support::mountsBelow(root);
  // Exactly one mount, squashfuse's. Each flag is searched with commas around it, so it matches
  // only a whole option and never the start of a longer one.
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].point, point);
  EXPECT_EQ(mounts[0].type, "fuse.squashfuse");
  for (const std::string flag : {"ro", "nosuid", "nodev"}) {
    EXPECT_NE(("," + mounts[0].options + ",").find("," + flag + ","), std::string::npos) << mounts[0].options;
  }
  EXPECT_EQ(entries(point), std::vector<std::string>{"Kavex.app"});
  EXPECT_EQ(readFile(point / "Kavex.app/Contents/Resources/version.txt"), "Veilstride 2.1.0 (210)\n");
  // The bundle read from the mounted image must still pass verification of its seal.
  const auto checked = codesign(point / "Kavex.app");
  EXPECT_EQ(checked.exitStatus, 0) << checked.standardError;

  const auto detached = hdiutil({"detach", "mount point"}, root);
  EXPECT_EQ(detached.exitStatus, 0) << detached.standardError;
  EXPECT_EQ(detached.standardOutput, "");
  EXPECT_EQ(detached.standardError, "");
  // After detach no mount remains, and the mount point is an empty folder again.
  EXPECT_EQ(testing_support::mountsBelow(root), std::vector<Platform::Mount>{});
  EXPECT_EQ(entries(point), std::vector<std::string>{});
}

// Each row is refused with exit 1, empty standard output, exactly the usage text, and nothing
// mounted: reordering the options or adding one argument is enough to be refused.
TEST_F(Hdiutil, RefusesEveryOtherArgumentList) {
  const fs::path point = newFolder("mount");
  const std::string i = image().string();
  const std::string p = point.string();
  struct Row {
    std::string name;
    std::vector<std::string> arguments;
  };
  const std::vector<Row> rows = {
      {"nothing", {}},
      {"attach alone", {"attach"}},
      {"no mount point", {"attach", i, "-readonly", "-nobrowse", "-noautoopen", "-mountpoint"}},
      {"options in another order", {"attach", i, "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", p}},
      {"without -noautoopen", {"attach", i, "-readonly", "-nobrowse", "-mountpoint", p}},
      {"one argument more", {"attach", i, "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", p, "-verbose"}},
      {"image after the options", {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", p, i}},
      {"verb in capitals", {"ATTACH", i, "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", p}},
      {"detach alone", {"detach"}},
      {"detach with another option", {"detach", p, "-quiet"}},
      {"force before the folder", {"detach", "-force", p}},
      {"another verb", {"eject", p}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = hdiutil(row.arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, kUsage);
    EXPECT_EQ(testing_support::mountsBelow(root), std::vector<Platform::Mount>{});
  }
}

TEST_F(Hdiutil, AttachRefusalsLeaveNothingMounted) {
  const fs::path point = newFolder("mount");
  const fs::path text = root / "notes.dmg";
  writeFile(text, "not an image\n");
  const fs::path truncated = root / "truncated.dmg";
  // The first 4096 bytes of a real image: it starts like one but ends too soon.
  writeFile(truncated, readFile(image()).substr(0, 4096));
  struct Row {
    std::string name;
    fs::path image;
    fs::path folder;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"a text file", text, point,
       "hdiutil: squashfuse cannot mount " + text.string() + ": This doesn't look like a squashfs image."},
      {"a truncated image", truncated, point,
       "hdiutil: squashfuse cannot mount " + truncated.string() +
           ": Something went wrong trying to read the squashfs image."},
      {"a missing image", root / "missing.dmg", point,
       "hdiutil: cannot open " + (root / "missing.dmg").string() + ": No such file or directory"},
      {"a folder as the image", root, point, "hdiutil: " + root.string() + " is not a regular file"},
      {"a missing mount point", image(), root / "missing",
       "hdiutil: cannot find " + (root / "missing").string() + ": No such file or directory"},
      {"a file as the mount point", image(), text, "hdiutil: " + text.string() + " is not a folder"},
  };
  // Each refusal gives exit 1, exactly its one line on standard error, and no mount.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = attach(row.image, row.folder);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, row.line + "\n");
    EXPECT_EQ(testing_support::mountsBelow(root), std::vector<Platform::Mount>{});
  }
}

TEST_F(Hdiutil, AMountPointInUseIsLeftAsItWas) {
  const fs::path point = newFolder("mount");
  // A link to the mount point: attaching through it must be refused the same way as through the
  // point itself.
  fs::create_directory_symlink("mount", root / "link");
  ASSERT_EQ(attach(image(), point).exitStatus, 0);
  const auto before = testing_support::mountsBelow(root);
  ASSERT_EQ(before.size(), 1u);
  for (const fs::path& named : {point, root / "link"}) {
    SCOPED_TRACE(named);
    const auto result = attach(otherImage(), named);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "hdiutil: " + named.string() + " is already a mount point\n");
    // The first mount remains as it was and still shows version 2.1.0.
    EXPECT_EQ(testing_support::mountsBelow(root), before);
    EXPECT_EQ(readFile(point / "Kavex.app/Contents/Resources/version.txt"), "Veilstride 2.1.0 (210)\n");
  }
}

TEST_F(Hdiutil, DetachRefusesWhatIsNotAnImageMount) {
  const fs::path mounted = newFolder("image");
  const fs::path plain = newFolder("plain");
  const fs::path bound = newFolder("bound");
  ASSERT_EQ(attach(image(), mounted).exitStatus, 0);
  // A bind mount of a plain folder is a mount but not an image's; the rows show that detach tells
  // an image mount from any other mount, not only a mount point from a folder.
  ASSERT_EQ(::mount(plain.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const auto before = testing_support::mountsBelow(root);
  // Both mounts exist before the rows, and every refusal must leave them exactly so.
  ASSERT_EQ(before.size(), 2u);
  struct Row {
    std::string name;
    fs::path folder;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"a plain folder", plain, "hdiutil: " + plain.string() + " is not the mount point of an image"},
      {"a folder inside the image", mounted / "Kavex.app",
       "hdiutil: " + (mounted / "Kavex.app").string() + " is not the mount point of an image"},
      {"a bind mount", bound, "hdiutil: " + bound.string() + " is not the mount point of an image"},
      {"a missing folder", root / "missing",
       "hdiutil: cannot find " + (root / "missing").string() + ": No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = hdiutil({"detach", row.folder.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, row.line + "\n");
    EXPECT_EQ(testing_support::mountsBelow(root), before);
  }
}

// The process id of the squashfuse daemon that serves `point`, or -1.
pid_t daemonServing(const fs::path& point) {
  // Only numeric /proc entries are processes. cmdline holds NUL-separated arguments, so a match
  // needs the squashfuse program as the first argument and the mount point as the last, each
  // whole. A process that cannot be read, e.g. one that has just exited, is skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string commandLine;
    try {
      commandLine = readFile(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    if (commandLine.starts_with(std::string("/usr/bin/squashfuse") + '\0') &&
        commandLine.ends_with('\0' + point.string() + '\0')) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

// A mount that something still reads is not detached; with -force it is, at once,
// and the reader's open file still reads to its end.
TEST_F(Hdiutil, ForceDetachesAnImageInUse) {
  const fs::path point = newFolder("mount");
  ASSERT_EQ(attach(image(), point).exitStatus, 0);
  // An open file keeps the FUSE mount busy, so a plain detach fails with fusermount3's reason.
  const int reader = ::open((point / "Kavex.app/Contents/Info.plist").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto refused = hdiutil({"detach", point.string()});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(refused.standardError.starts_with("hdiutil: fusermount3 cannot unmount " + point.string() + ": "))
      << refused.standardError;
  // imageMountsBelow counts only squashfuse mounts, so another test's mounts elsewhere cannot
  // change this count.
  EXPECT_EQ(testing_support::imageMountsBelow(root), 1u);

  const auto forced = hdiutil({"detach", point.string(), "-force"});
  EXPECT_EQ(forced.exitStatus, 0) << forced.standardError;
  EXPECT_EQ(forced.standardError, "");
  EXPECT_EQ(testing_support::imageMountsBelow(root), 0u);
  char buffer[64];
  // After the forced detach, the descriptor opened earlier still reads data.
  EXPECT_GT(::read(reader, buffer, sizeof buffer), 0);
  ::close(reader);
}

TEST_F(Hdiutil, DetachUnmountsAnImageWhoseSquashfuseDied) {
  const fs::path point = newFolder("mount");
  ASSERT_EQ(attach(image(), point).exitStatus, 0);
  const pid_t daemon = daemonServing(point);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  // Once the daemon is gone, the mount answers ENOTCONN.
  struct stat status {};
  int error = 0;
  // Polls at most 500 times at 10 ms, about five seconds, until stat fails with ENOTCONN.
  for (int attempt = 0; attempt < 500 && error != ENOTCONN; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    error = ::stat(point.c_str(), &status) == 0 ? 0 : errno;
  }
  ASSERT_EQ(error, ENOTCONN);

  // A plain detach without -force removes the mount even though its daemon can no longer answer.
  const auto detached = hdiutil({"detach", point.string()});
  EXPECT_EQ(detached.exitStatus, 0) << detached.standardError;
  EXPECT_EQ(detached.standardError, "");
  EXPECT_EQ(testing_support::mountsBelow(root), std::vector<Platform::Mount>{});
}

TEST_F(Hdiutil, WorksForALauncherThatIgnoresSIGCHLD) {
  const fs::path point = newFolder("mount");
  // env starts hdiutil with SIGCHLD ignored. A child exiting under an ignored SIGCHLD is reaped at
  // once, and waitpid can then fail with ECHILD, so both verbs must still report success here.
  const std::vector<std::string> launcher{"/usr/bin/env", "--ignore-signal=CHLD", kHdiutil.string()};
  auto command = launcher;
  for (const auto& argument : attachArguments(image(), point)) command.push_back(argument);
  const auto attached = runChild(command);
  ASSERT_EQ(attached.exitStatus, 0) << attached.standardError;
  EXPECT_EQ(testing_support::mountsBelow(root).size(), 1u);
  command = launcher;
  command.insert(command.end(), {"detach", point.string()});
  const auto detached = runChild(command);
  EXPECT_EQ(detached.exitStatus, 0) << detached.standardError;
  EXPECT_EQ(testing_support::mountsBelow(root), std::vector<Platform::Mount>{});
}

// ---- ditto ----

class Ditto : public MountingTest {};

TEST_F(Ditto, CopiesAMountedImageExactly) {
  // The test bundle, widened by every kind of item and mode that ditto must keep, and
  // sealed again so that the image can be built from it.
  const fs::path bundle = makeBundle(root / "bundle", "2.1.0", "210");
  const fs::path locked = bundle / "Contents/Resources/Locked";
  fs::create_directories(locked / "Inner");
  fs::create_directory(bundle / "Contents/Empty");
  writeFile(locked / "large.bin", randomBytes((3u << 20) + 7, 2));
  writeFile(locked / "private.txt", "private\n");
  writeFile(locked / "empty", "");
  fs::create_symlink("../large.bin", locked / "Inner/large");
  fs::create_symlink("Inner/large", locked / "chain");
  // Odd modes, yet readable by everyone, as an image's items must be.
  ASSERT_EQ(::chmod((locked / "private.txt").c_str(), 0604), 0);
  ASSERT_EQ(::chmod((locked / "Inner").c_str(), 0705), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  // The changes above break the old seal, so it is sealed again before the image is built.
  seal(bundle);
  const fs::path image = root / "Kavex.dmg";
  ASSERT_EQ(buildImage(bundle, image).exitStatus, 0);
  const fs::path point = root / "mount";
  fs::create_directory(point);
  ASSERT_EQ(attach(image, point).exitStatus, 0);

  const fs::path copy = root / "copy" / "Kavex.app";
  fs::create_directory(root / "copy");
  const auto copied = ditto(point / "Kavex.app", copy);
  ASSERT_EQ(copied.exitStatus, 0) << copied.standardError;
  EXPECT_EQ(copied.standardOutput, "");
  EXPECT_EQ(copied.standardError, "");

  // Snapshots compare kind, mode, both times in nanoseconds, link targets and content hashes, so
  // the copy must keep even the image's access times.
  const auto original = snapshot(point / "Kavex.app");
  EXPECT_EQ(snapshot(copy), original);
  // Checks that the image really holds the 0555 folder; equality alone would not show whether it
  // was kept.
  EXPECT_EQ(original.at("Contents/Resources/Locked").substr(0, 15), "folder mode 555");
  // Every copied item must belong to the user and group that ran ditto.
  EXPECT_EQ(itemsNotOwnedBy(copy, ::getuid(), ::getgid()), std::vector<std::string>{});
  const auto checked = codesign(copy);
  EXPECT_EQ(checked.exitStatus, 0) << checked.standardError;
}

TEST_F(Ditto, CopiesAPlainTreeWithItsModesTimesAndLinks) {
  const fs::path source = root / "source";
  ASSERT_NO_FATAL_FAILURE(makePlainTree(source, ::getuid()));
  // Distinct times on every item, so a copy that took any item's times from another would differ.
  ASSERT_NO_FATAL_FAILURE(giveDistinctTimes(source));
  const fs::path copy = root / "copy";
  const auto copied = ditto(source, copy);
  ASSERT_EQ(copied.exitStatus, 0) << copied.standardError;
  EXPECT_EQ(copied.standardError, "");

  const auto copyItems = snapshot(copy);
  EXPECT_EQ(copyItems, snapshot(source));
  // What the tree was made to hold, so that a tree made wrong cannot pass unseen.
  EXPECT_EQ(copyItems.at("Contents/Resources").substr(0, 15), "folder mode 555");
  // The set-user-ID bit of helper is kept as well.
  EXPECT_EQ(copyItems.at("Contents/MacOS/helper").substr(0, 15), "file mode 4755 ");
  EXPECT_EQ(copyItems.at("Contents/Resources/private.key").substr(0, 14), "file mode 600 ");
  EXPECT_EQ(fs::read_symlink(copy / "Contents/Current"), "MacOS");
  EXPECT_EQ(fs::read_symlink(copy / "Contents/Resources/nested/absolute"), "/etc/hostname");
  EXPECT_EQ(fs::read_symlink(copy / "Contents/Resources/nested/dangling"), "missing target");
  // The 3145735-byte file is copied whole.
  EXPECT_EQ(readFile(copy / "Contents/MacOS/Veilstride").size(), (3u << 20) + 7);
}

TEST_F(Ditto, NewItemsBelongToTheUserWhoRunsIt) {
  const fs::path source = root / "source";
  // The source belongs to the ordinary user while ditto runs as the test's user: copies must get
  // the runner's owner and group, while the snapshots, which record no owners, still match.
  ASSERT_NO_FATAL_FAILURE(makePlainTree(source, kNobody));
  ASSERT_NO_FATAL_FAILURE(giveDistinctTimes(source));
  ASSERT_EQ(itemsNotOwnedBy(source, kNobody, kNobody), std::vector<std::string>{});
  const fs::path copy = root / "copy";
  const auto copied = ditto(source, copy);
  ASSERT_EQ(copied.exitStatus, 0) << copied.standardError;
  EXPECT_EQ(itemsNotOwnedBy(copy, ::getuid(), ::getgid()), std::vector<std::string>{});
  EXPECT_EQ(snapshot(copy), snapshot(source));
}

TEST_F(Ditto, RefusesAnExistingDestinationAndLeavesItAlone) {
  const fs::path source = root / "source";
  ASSERT_NO_FATAL_FAILURE(makePlainTree(source, ::getuid()));
  fs::create_directory(root / "folder");
  writeFile(root / "folder/inside", "kept\n");
  writeFile(root / "file", "kept\n");
  fs::create_symlink("nowhere", root / "dangling");
  fs::create_directory_symlink("folder", root / "link");
  // Distinct times first, so a snapshot would show any access to or change of an existing
  // destination.
  for (const std::string name : {"folder", "file", "dangling", "link"}) {
    ASSERT_NO_FATAL_FAILURE(giveDistinctTimes(root / name));
  }
  for (const std::string name : {"folder", "file", "dangling", "link"}) {
    SCOPED_TRACE(name);
    const auto before = snapshot(root / name);
    // The destination may be a folder, a file, a dangling link or a link to a folder; in every
    // case ditto refuses with "File exists" and neither follows nor replaces it.
    const auto result = ditto(source, root / name);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "ditto: cannot create " + (root / name).string() + ": File exists\n");
    EXPECT_EQ(snapshot(root / name), before);
  }
  // The existing folder keeps only its own file: nothing was copied into it.
  EXPECT_EQ(entries(root / "folder"), std::vector<std::string>{"inside"});
}

TEST_F(Ditto, RefusesWhatIsNotACopyOfARealFolder) {
  const fs::path source = root / "source";
  ASSERT_NO_FATAL_FAILURE(makePlainTree(source, ::getuid()));
  fs::create_directory_symlink("source", root / "link");
  const fs::path copy = root / "copy";
  struct Row {
    std::string name;
    std::vector<std::string> arguments;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"no operands", {}, "usage: ditto SRC DST"},
      {"one operand", {source.string()}, "usage: ditto SRC DST"},
      {"three operands", {source.string(), copy.string(), (root / "third").string()}, "usage: ditto SRC DST"},
      {"a link to a folder",
       {(root / "link").string(), copy.string()},
       "ditto: " + (root / "link").string() + " is a symbolic link, not a folder"},
      {"a file",
       {(source / "Contents/Info.plist").string(), copy.string()},
       "ditto: " + (source / "Contents/Info.plist").string() + " is not a folder"},
      {"a missing source",
       {(root / "missing").string(), copy.string()},
       "ditto: cannot open " + (root / "missing").string() + ": No such file or directory"},
      {"a missing destination folder",
       {source.string(), (root / "missing/copy").string()},
       "ditto: cannot create " + (root / "missing/copy").string() + ": No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> command{kDitto.string()};
    command.insert(command.end(), row.arguments.begin(), row.arguments.end());
    const auto result = runChild(command);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, row.line + "\n");
    // Every refusal leaves root holding only what the test made: no copy appears.
    EXPECT_EQ(entries(root), (std::vector<std::string>{"link", "source"}));
  }
}

TEST_F(Ditto, AFailureMidwayLeavesNothingAtTheDestination) {
  // Cases for an ordinary user run as 65534 in folders it owns.
  ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
  const std::string nested = "Contents/Resources/nested";
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    bool asNobody;
    std::string item;
    std::string problem;
  };
  // The FIFO and socket rows run as root, since their refusal depends only on the item's kind.
  const std::vector<Row> rows = {
      {"a FIFO", [&](const fs::path& s) { ASSERT_EQ(::mkfifo((s / nested / "pipe").c_str(), 0644), 0); }, false,
       nested + "/pipe", " is a FIFO, not a folder, regular file or symbolic link"},
      {"a socket", [&](const fs::path& s) { makeSocket(s / nested / "socket"); }, false, nested + "/socket",
       " is a socket, not a folder, regular file or symbolic link"},
      {"a file that cannot be read",
       [&](const fs::path& s) {
         // Root reads a mode-0 file or folder anyway, so these two rows run as the ordinary user.
         writeFile(s / nested / "secret", "secret\n");
         ASSERT_EQ(::chmod((s / nested / "secret").c_str(), 0), 0);
       },
       true, nested + "/secret", ": Permission denied"},
      {"a folder that cannot be read",
       [&](const fs::path& s) { ASSERT_EQ(::mkdir((s / nested / "locked").c_str(), 0), 0); }, true, nested + "/locked",
       ": Permission denied"},
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const auto& row = rows[index];
    SCOPED_TRACE(row.name);
    // Each row works in its own folder owned by the user, so ditto run as that user may create the
    // copy there.
    const fs::path work = root / std::to_string(index);
    fs::create_directory(work);
    ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
    const fs::path source = work / "source";
    ASSERT_NO_FATAL_FAILURE(makePlainTree(source, kNobody));
    ASSERT_NO_FATAL_FAILURE(row.spoil(source));
    // Times are given after spoiling, so the added item gets distinct times too.
    ASSERT_NO_FATAL_FAILURE(giveDistinctTimes(source));
    // A file beside the source, to show that cleaning up after the failure removes nothing but the
    // partial copy.
    writeFile(work / "keep", "kept\n");
    const auto before = snapshot(source);

    const fs::path copy = work / "copy";
    const auto result = row.asNobody ? dittoAsNobody(source, copy) : ditto(source, copy);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    const std::string item = (source / row.item).string();
    // Problems starting with a colon are open failures, "ditto: cannot open <item>: Permission
    // denied"; the others name the item and then its kind, e.g. "ditto:
    // <source>/Contents/Resources/nested/pipe is a FIFO, …".
    EXPECT_EQ(result.standardError,
              "ditto: " + (row.problem.starts_with(":") ? "cannot open " + item : item) + row.problem + "\n");
    // Only keep and source remain: no partial copy is left behind.
    EXPECT_EQ(entries(work), (std::vector<std::string>{"keep", "source"}));
    EXPECT_EQ(readFile(work / "keep"), "kept\n");
    // The source is unchanged, access times included.
    EXPECT_EQ(snapshot(source), before);
  }
}

// ---- kavex-release image ----

class ReleaseImage : public MountingTest {
 protected:
  ChildResult release(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{kRelease.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runChild(command);
  }
};

TEST_F(ReleaseImage, IsReproducibleAndHoldsTheBundleOwnedByRootWithItsOwnTimes) {
  const fs::path bundle = makeBundle(root / "bundle", "2.1.0", "210");
  const fs::path first = root / "first.dmg";
  const auto built = buildImage(bundle, first);
  ASSERT_EQ(built.exitStatus, 0) << built.standardError;
  EXPECT_EQ(built.standardOutput, "");
  EXPECT_EQ(built.standardError, "");
  struct stat status {};
  ASSERT_EQ(::stat(first.c_str(), &status), 0);
  // The image file gets mode 0644.
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // The same bundle gives the same bytes, whoever owns its items: the image's are
  // root's, and the seal does not cover owners.
  std::vector<fs::path> items{bundle};
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) items.push_back(entry.path());
  // Items handed to the ordinary user give the same image bytes as before.
  for (const auto& item : items) ASSERT_EQ(::lchown(item.c_str(), kNobody, kNobody), 0);
  const fs::path second = root / "second.dmg";
  ASSERT_EQ(buildImage(bundle, second).exitStatus, 0);
  EXPECT_EQ(readFile(second), readFile(first));

  // Its times reach the image, in whole seconds: the installed application shows them.
  const timespec later[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
  for (const auto& item : items) ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), later, AT_SYMLINK_NOFOLLOW), 0);
  const fs::path third = root / "third.dmg";
  ASSERT_EQ(buildImage(bundle, third).exitStatus, 0);
  EXPECT_NE(readFile(third), readFile(first));
  // Each build leaves only its image: no temporary file remains in root.
  EXPECT_EQ(entries(root), (std::vector<std::string>{"bundle", "first.dmg", "second.dmg", "third.dmg"}));

  const fs::path point = root / "mount";
  fs::create_directory(point);
  ASSERT_EQ(attach(third, point).exitStatus, 0);
  EXPECT_EQ(entries(point), std::vector<std::string>{"Kavex.app"});
  // Every item in the image belongs to root (user 0, group 0), whoever owned the bundle.
  EXPECT_EQ(itemsNotOwnedBy(point / "Kavex.app", 0, 0), std::vector<std::string>{});
  for (const auto& [item, seconds] : testing_support::modificationTimes(point / "Kavex.app")) {
    EXPECT_EQ(seconds, 1'700'000'000) << item;
  }
  const auto checked = codesign(point / "Kavex.app");
  EXPECT_EQ(checked.exitStatus, 0) << checked.standardError;
}

TEST_F(ReleaseImage, RefusalsLeaveNoFileBehind) {
  const fs::path bundle = makeBundle(root / "bundle", "2.1.0", "210");
  const fs::path renamed = root / "renamed/Other.app";
  fs::create_directory(root / "renamed");
  // cp -a keeps the content, modes and times; only the folder's name differs.
  ASSERT_EQ(runChild({"/bin/cp", "-a", bundle.string(), renamed.string()}).exitStatus, 0);
  const fs::path broken = makeBundle(root / "broken", "2.1.0", "210");
  // Changes Contents/PkgInfo after sealing, so its hash no longer matches the seal.
  writeFile(broken / "Contents/PkgInfo", "APPLKVX!");
  fs::create_directory(root / "out");
  // A folder where the output file should go.
  fs::create_directory(root / "out/taken.dmg");
  struct Row {
    std::string name;
    fs::path bundle;
    fs::path output;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"a folder not named Kavex.app", renamed, root / "out/Kavex.dmg",
       "the bundle must be a folder named Kavex.app, not \"Other.app\""},
      {"a broken seal", broken, root / "out/Kavex.dmg",
       "the seal of \"" + broken.string() +
           "\" does not hold under the build's code-signing key (fingerprint " + kSealFingerprint + "): \"Contents/PkgInfo\" does not match its SHA-256 "
           "in the seal"},
      {"a missing bundle", root / "missing/Kavex.app", root / "out/Kavex.dmg",
       "the seal of \"" + (root / "missing/Kavex.app").string() +
           "\" does not hold under the build's code-signing key (fingerprint " + kSealFingerprint + "): the bundle does not exist"},
      {"a missing output folder", bundle, root / "missing/Kavex.dmg",
       "cannot create a temporary file in " + (root / "missing").string() + ": No such file or directory"},
      {"an output that is a folder", bundle, root / "out/taken.dmg",
       "cannot replace " + (root / "out/taken.dmg").string() + ": Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = buildImage(row.bundle, row.output);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "kavex-release: " + row.line + "\n");
    // After every refusal, out holds only the folder at taken.dmg and that folder stays empty: no
    // output or temporary file is left.
    EXPECT_EQ(entries(root / "out"), std::vector<std::string>{"taken.dmg"});
    EXPECT_EQ(entries(root / "out/taken.dmg"), std::vector<std::string>{});
  }
}

TEST_F(ReleaseImage, ReplacesAnOlderImageInOneStep) {
  const fs::path output = root / "out/Kavex.dmg";
  fs::create_directory(root / "out");
  ASSERT_EQ(buildImage(makeBundle(root / "old", "2.1.0", "210"), output).exitStatus, 0);
  const std::string older = readFile(output);
  // Opened on the older image before it is replaced; the end of the test reads what this stream
  // sees.
  std::ifstream reader(output, std::ios::binary);
  const fs::path newer = makeBundle(root / "new", "3.0.0", "300");
  const fs::path expected = root / "expected.dmg";
  // Built separately from the same bundle, which gives identical bytes when the output replaces an
  // existing image.
  ASSERT_EQ(buildImage(newer, expected).exitStatus, 0);

  const auto replaced = buildImage(newer, output);
  ASSERT_EQ(replaced.exitStatus, 0) << replaced.standardError;
  EXPECT_EQ(readFile(output), readFile(expected));
  EXPECT_NE(readFile(output), older);
  // A reader that opened the older image goes on reading all of it: it was never
  // rewritten in place.
  std::ostringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), older);
  // Only the image remains in out: nothing temporary is left next to it.
  EXPECT_EQ(entries(root / "out"), std::vector<std::string>{"Kavex.dmg"});
}

// Each usage error exits 2, gives its own line first, then the usage text, which includes the
// image form, and creates no output.
TEST_F(ReleaseImage, UsageErrorsExitTwo) {
  const fs::path bundle = makeBundle(root / "bundle", "2.1.0", "210");
  const std::string output = (root / "Kavex.dmg").string();
  struct Row {
    std::string name;
    std::vector<std::string> arguments;
    std::string firstLine;
  };
  const std::vector<Row> rows = {
      {"no bundle", {"image", "--output", output}, "--app is missing"},
      {"no output", {"image", "--app", bundle.string()}, "--output is missing"},
      {"an operand", {"image", "--app", bundle.string(), "--output", output, "extra"}, "unexpected operand extra"},
      {"an unknown option",
       {"image", "--app", bundle.string(), "--output", output, "--key", "k.pem"},
       "unknown option --key for image"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = release(row.arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.standardError.starts_with("kavex-release: " + row.firstLine + "\nusage: kavex-release "))
        << result.standardError;
    EXPECT_NE(result.standardError.find("\n       kavex-release image --app Kavex.app --output FILE\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(ReleaseImage, WorksForALauncherThatIgnoresSIGCHLD) {
  const fs::path bundle = makeBundle(root / "bundle", "2.1.0", "210");
  const fs::path image = root / "Kavex.dmg";
  // As for hdiutil: kavex-release runs with SIGCHLD ignored and must still build the image.
  const auto built = runChild({"/usr/bin/env", "--ignore-signal=CHLD", kRelease.string(), "image", "--app",
                               bundle.string(), "--output", image.string()});
  EXPECT_EQ(built.exitStatus, 0) << built.standardError;
  EXPECT_TRUE(fs::is_regular_file(image));
}

}  // namespace

}  // namespace Kavex
