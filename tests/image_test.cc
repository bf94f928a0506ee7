// The downloaded image must be a regular file of the signed size and digest.
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/records.h"
#include "support/test_support.h"
#include "trust/image.h"

namespace Kavex {

namespace {

using testing_support::readFile;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

// The message verifyDMG raises when the path is not a regular file of the signed size; the rows
// expect it for folders, links and FIFOs too.
const std::string kSize = "Размер установщика не совпадает с подписанным манифестом.";
// The message for a file of the right size whose SHA-256 differs from the signed digest.
const std::string kChecksum = "Контрольная сумма установщика не совпала. Установка отменена.";
// What outcome returns when verifyDMG returns normally.
const std::string kVerified = "verified";

// FIPS 180-2 examples.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Only the size and the digest vary between calls; the version, build and URL stay fixed.
Release release(std::int64_t size, std::string sha256) {
  return Release{"1.2.3", 42, "https://updates.kavex.test/downloads/Kavex-1.2.3.dmg", std::move(sha256), size};
}

// A std::system_error is not caught here, so tests that expect one call verifyDMG directly.
std::string outcome(const std::filesystem::path& image, const Release& expected) {
  try {
    InstallerCore::verifyDMG(image, expected);
    return kVerified;
  } catch (const InstallerFailure& failure) {
    return failure.message();
  }
}

// The digest as coreutils computes it: an implementation apart from the one tested.
std::string sha256sum(const std::filesystem::path& file) {
  // sha256sum prints 64 hex digits followed by the file name, so the first 64 characters are the
  // digest.
  const auto result = testing_support::runShell("sha256sum '" + file.string() + "'");
  if (result.status != 0 || result.output.size() < 64) throw std::runtime_error("sha256sum failed");
  return result.output.substr(0, 64);
}

std::string pattern(std::size_t size) {
  std::string content(size, '\0');
  // Position-dependent bytes, the same on every run, so sha256sum and verifyDMG always hash
  // identical content.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return content;
}

class ImageTest : public ::testing::Test {
 protected:
  // A fresh folder for each test, so files from one test never reach another.
  TemporaryFolder folder_;
};

TEST_F(ImageTest, KnownDigestsPass) {
  writeFile(folder_ / "abc.dmg", "abc");
  writeFile(folder_ / "million.dmg", std::string(1'000'000, 'a'));
  EXPECT_EQ(outcome(folder_ / "abc.dmg", release(3, kAbcDigest)), kVerified);
  EXPECT_EQ(outcome(folder_ / "million.dmg", release(1'000'000, kMillionADigest)), kVerified);
}

TEST_F(ImageTest, ChunkBoundariesPass) {
  // Sizes of one byte, just below, at and above 1 MiB, at 2 MiB, and one not aligned to either.
  // Each is checked against sha256sum's digest.
  for (const std::size_t size : {std::size_t{1}, std::size_t{1'048'575}, std::size_t{1'048'576}, std::size_t{1'048'577},
                                 std::size_t{2'097'152}, std::size_t{3'000'001}}) {
    SCOPED_TRACE(size);
    const auto image = folder_ / ("image-" + std::to_string(size) + ".dmg");
    writeFile(image, pattern(size));
    EXPECT_EQ(outcome(image, release(static_cast<std::int64_t>(size), sha256sum(image))), kVerified);
  }
}

TEST_F(ImageTest, WrongSizeIsRefusedBeforeHashing) {
  writeFile(folder_ / "abc.dmg", "abc");
  writeFile(folder_ / "abcd.dmg", "abcd");
  writeFile(folder_ / "ab.dmg", "ab");
  writeFile(folder_ / "empty.dmg", "");
  // The size is checked before the digest: abcd.dmg's first three bytes hash to kAbcDigest, yet it
  // is refused. 2,147,483,648 is 2^31, more than a 32-bit signed int can hold.
  const std::vector<std::tuple<std::string, std::string, std::int64_t>> rows = {
      {"one byte less than signed", "abc.dmg", 4},
      {"one byte more than signed", "abc.dmg", 2},
      // Its first three bytes hash to the signed digest, yet it is not the image.
      {"longer file whose prefix hashes right", "abcd.dmg", 3},
      {"shorter file", "ab.dmg", 3},
      {"empty file", "empty.dmg", 3},
      {"size far off", "abc.dmg", 2'147'483'648},
  };
  for (const auto& [name, file, size] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(folder_ / file, release(size, kAbcDigest)), kSize);
  }
}

TEST_F(ImageTest, OnlyARegularFileIsAnImage) {
  writeFile(folder_ / "abc.dmg", "abc");
  std::filesystem::create_directory(folder_ / "folder.dmg");
  std::filesystem::create_symlink(folder_ / "abc.dmg", folder_ / "absolute-link.dmg");
  std::filesystem::create_symlink("abc.dmg", folder_ / "relative-link.dmg");
  // The link target verifies on its own, so any refusal below comes from the link or the folder.
  ASSERT_EQ(outcome(folder_ / "abc.dmg", release(3, kAbcDigest)), kVerified);
  struct stat folderAttributes {};
  ASSERT_EQ(::stat((folder_ / "folder.dmg").c_str(), &folderAttributes), 0);
  // Each item is tried at size 3 and at its own stat size. Because both are refused, the refusal
  // does not rest on a size mismatch.
  const std::vector<std::pair<std::string, std::int64_t>> rows = {
      {"folder.dmg", 3},
      {"folder.dmg", folderAttributes.st_size},
      {"absolute-link.dmg", 3},
      {"relative-link.dmg", 3},
      // A link's own size is the length of its target text.
      {"relative-link.dmg", static_cast<std::int64_t>(std::string("abc.dmg").size())},
  };
  for (const auto& [name, size] : rows) {
    SCOPED_TRACE(name + " of size " + std::to_string(size));
    EXPECT_EQ(outcome(folder_ / name, release(size, kAbcDigest)), kSize);
  }
}

TEST_F(ImageTest, FIFOIsRefusedWithoutWaitingForAWriter) {
  const auto fifo = folder_ / "fifo.dmg";
  // A FIFO's st_size is 0, so release(0, …) makes the sizes agree. The kSize refusal must
  // therefore come from the file's type, and without blocking in open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::exception_ptr error;
  const bool finished = testing_support::finishesWithin(
      std::chrono::seconds(5), [&] { InstallerCore::verifyDMG(fifo, release(0, kAbcDigest)); },
      [&] { testing_support::releaseFIFO(fifo); }, error);
  EXPECT_TRUE(finished) << "verifyDMG waited on a FIFO";
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const InstallerFailure& failure) {
    EXPECT_EQ(failure.message(), kSize);
  }
}

// A neighbour swaps the image for a FIFO or a link between the look at it and the
// open, as often as it can. The open that meets the FIFO must return at once, and
// one that meets the link must refuse it rather than reach what it names; each row
// also proves its swap landed between the two at least once.
TEST_F(ImageTest, AnItemSwappedBetweenTheLookAndTheOpenIsNeitherWaitedOnNorFollowed) {
  enum class Swapped { fifo, link };
  // RENAME_EXCHANGE swaps the two names atomically, so image.dmg alternates between the real file
  // and the swapped item.
  for (const Swapped swapped : {Swapped::fifo, Swapped::link}) {
    SCOPED_TRACE(swapped == Swapped::fifo ? "a FIFO" : "a link to a good image");
    const TemporaryFolder scratch;
    const auto image = scratch / "image.dmg";
    const auto other = scratch / "other";
    const auto linked = scratch / "linked.dmg";
    writeFile(image, "abc");
    writeFile(linked, "abc");
    if (swapped == Swapped::fifo) {
      ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(linked, other);
    }

    // Opening the FIFO shows the race was won there; opening the linked file would
    // mean the link was followed.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // inotify watches the inode, so the watch follows the FIFO across renames. In the link case it
    // watches linked.dmg, which only a followed link would open.
    const auto watched = swapped == Swapped::fifo ? other : linked;
    ASSERT_GE(::inotify_add_watch(watch, watched.c_str(), IN_OPEN), 0);
    // Drains the non-blocking descriptor: read fails with EAGAIN once it is empty, which ends the
    // loop. Each event is a header plus `len` bytes of name, so the cursor steps over both.
    const auto opensOfWatched = [watch] {
      long opens = 0;
      alignas(inotify_event) char events[4096];
      for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + got;
             at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
          if ((reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0) ++opens;
        }
      }
      return opens;
    };

    std::atomic<bool> stop{false};
    std::atomic<long> exchanges{0};
    std::thread neighbour([&] {
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, image.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
      }
    });
    std::atomic<bool> finished{false};
    // verified counts checks that met the real image both at the look and at the open.
    // refusedAsWrongSize counts looks that saw the swapped item. linkRefused counts opens that met
    // the link.
    long verified = 0, refusedAsWrongSize = 0, linkRefused = 0, openedWatched = 0;
    std::vector<std::string> unexpected;
    std::exception_ptr error;
    const bool returned = testing_support::finishesWithin(
        std::chrono::seconds(60),
        [&] {
          // 20,000 checks at least, and on until the swap has reached the open (the
          // window is a few instructions wide; a busy machine may need more tries).
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
          // The race counts as reached once the open touched the FIFO, or once the open refused
          // the link.
          const auto reached = [&] { return swapped == Swapped::fifo ? openedWatched > 0 : linkRefused > 0; };
          // At least 20,000 runs, then more until the race is reached or 40 seconds pass. `stop`
          // cuts this short when the 60-second limit fires.
          for (int run = 0;
               !stop.load() && (run < 20'000 || (!reached() && std::chrono::steady_clock::now() < deadline)); ++run) {
            try {
              InstallerCore::verifyDMG(image, release(3, kAbcDigest));
              ++verified;
            } catch (const InstallerFailure& failure) {
              if (failure.message() == kSize) {
                ++refusedAsWrongSize;
              } else {
                unexpected.push_back(failure.message());
              }
            } catch (const std::system_error& failure) {
              // ELOOP here means the open met the link and refused it without going through.
              if (failure.code() == std::errc::too_many_symbolic_link_levels) {
                ++linkRefused;
              } else {
                unexpected.push_back(failure.what());
              }
            }
            // Drained after every call, so the count keeps up with the runs.
            openedWatched += opensOfWatched();
          }
          finished = true;
        },
        [&] {
          // On timeout, stop the loop and keep releasing FIFOs under both names every 10 ms until
          // the loop finishes, because the FIFO may sit under either name when a call blocks.
          stop = true;
          while (!finished.load()) {
            testing_support::releaseFIFO(image);
            testing_support::releaseFIFO(other);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        },
        error);
    // Also set when the loop ended normally, so the neighbour thread exits and can be joined.
    stop = true;
    neighbour.join();
    ::close(watch);
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(returned) << "an open waited on the FIFO swapped in after the look";
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    ASSERT_GT(exchanges.load(), 0) << "the neighbour never swapped";
    // Some checks must still succeed, so the swapping left the real file verifiable.
    EXPECT_GT(verified, 0);
    if (swapped == Swapped::fifo) {
      EXPECT_GT(openedWatched, 0) << "the FIFO never reached the open: the race was not run";
    } else {
      EXPECT_GT(linkRefused, 0) << "the link never reached the open: the race was not run";
      // Any open of linked.dmg would mean a link was followed to its target.
      EXPECT_EQ(openedWatched, 0) << "the open followed the link to what it names";
    }
    std::cout << "[          ] " << exchanges.load() << " swaps; " << verified << " verified, " << refusedAsWrongSize
              << " refused as not the signed size, " << linkRefused << " links refused by the open, " << openedWatched
              << " opens of the watched file\n";
  }
}

TEST_F(ImageTest, MissingFileGivesTheSystemsError) {
  try {
    InstallerCore::verifyDMG(folder_ / "missing.dmg", release(3, kAbcDigest));
    FAIL() << "a missing image passed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    // The error must name the missing path.
    EXPECT_NE(std::string(error.what()).find("missing.dmg"), std::string::npos) << error.what();
  }
  try {
    // A missing parent folder gives the same ENOENT.
    InstallerCore::verifyDMG(folder_ / "no-folder" / "missing.dmg", release(3, kAbcDigest));
    FAIL() << "a missing image passed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(ImageTest, AnyChangedByteIsCaught) {
  // One byte past 1 MiB, so the flipped positions include both sides of that boundary.
  constexpr std::size_t kSizeOfImage = 1'048'577;
  const std::string original = pattern(kSizeOfImage);
  const auto image = folder_ / "image.dmg";
  writeFile(image, original);
  const std::string digest = sha256sum(image);
  ASSERT_EQ(outcome(image, release(kSizeOfImage, digest)), kVerified);
  for (const std::size_t at :
       {std::size_t{0}, kSizeOfImage / 2, std::size_t{1'048'575}, std::size_t{1'048'576}, kSizeOfImage - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string changed = original;
    // Flipping the lowest bit keeps the size, so the size check passes and only the digest can
    // catch the change.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    writeFile(image, changed);
    EXPECT_EQ(outcome(image, release(kSizeOfImage, digest)), kChecksum);
  }
}

TEST_F(ImageTest, DigestIsComparedExactly) {
  writeFile(folder_ / "abc.dmg", "abc");
  // Upper-case hex is refused, so the digest text must match exactly, in lower case.
  std::string upper = kAbcDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"upper case", upper},
      {"one digit off", kAbcDigest.substr(0, 63) + "c"},
      {"63 digits", kAbcDigest.substr(0, 63)},
      {"65 digits", kAbcDigest + "0"},
      {"empty", ""},
      {"digest of another content", kMillionADigest},
  };
  for (const auto& [name, digest] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(folder_ / "abc.dmg", release(3, digest)), kChecksum);
  }
}

TEST_F(ImageTest, ImageIsLeftUntouched) {
  const auto image = folder_ / "image.dmg";
  const std::string content = pattern(1'048'577);
  writeFile(image, content);
  // Read-only permissions: all three outcomes below need only read access.
  ASSERT_EQ(::chmod(image.c_str(), 0400), 0);
  struct stat before {};
  ASSERT_EQ(::stat(image.c_str(), &before), 0);
  const std::string digest = sha256sum(image);
  EXPECT_EQ(outcome(image, release(1'048'577, digest)), kVerified);
  EXPECT_EQ(outcome(image, release(1'048'577, kAbcDigest)), kChecksum);
  EXPECT_EQ(outcome(image, release(3, digest)), kSize);
  struct stat after {};
  ASSERT_EQ(::stat(image.c_str(), &after), 0);
  EXPECT_EQ(readFile(image), content);
  // The content, modification time, inode, mode and size are all unchanged after a pass, a digest
  // refusal and a size refusal.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
}

}  // namespace

}  // namespace Kavex
