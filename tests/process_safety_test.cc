/*
 * Unit tests of ProcessSafety's decisions, fed text and wait statuses directly instead of real
 * processes. isKavexIdentifier and isKavexExecutable are checked against a table of near misses.
 * idleFromListing takes a wait status and a listing with one process per line, a number and then
 * an executable path, and answers true only when no line names a Kavex executable. A listing it
 * cannot decide must throw InstallerFailure with the one message the user sees, never answer idle.
 */
#include "safety/process_safety.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/failure.h"

namespace Kavex {

namespace {

// Wait statuses are built by hand in the Linux layout: the exit code sits in bits 8 to 15, so
// exit(1) is 1 << 8 = 256, and a process ended by a signal holds that signal's number in the low
// bits.
constexpr int kExitedZero = 0;      // wait status of exit(0)
constexpr int kExitedOne = 1 << 8;  // wait status of exit(1)
constexpr int kKilled = SIGKILL;    // wait status of a SIGKILL

// Matching is exact. An identifier counts only as listed, where a trailing dot after profile
// counts but a case change or an added suffix does not. An executable counts only when the marker
// follows a slash, with case kept, so a bare relative marker or a shortened name is no match.
TEST(ProcessSafety, IdentifiersAndExecutables) {
  struct Row {
    std::string text;
    bool identifier;
    bool executable;
  };
  const std::vector<Row> rows = {
      {"local.veilstride.mac", true, false},
      {"local.veilstride.mac.helper", false, false},
      {"local.veilstride.profile.", true, false},
      {"local.veilstride.profile.work", true, false},
      {"local.veilstride.profile", false, false},
      {"local.veilstride.browser", true, false},
      {"local.veilstride.browser2", false, false},
      {"Local.veilstride.mac", false, false},
      {"", false, false},
      {"/Applications/Kavex.app/Contents/MacOS/Veilstride", false, true},
      {"/Volumes/Kavex/Kavex.app/Contents/MacOS/Veilstride Helper", false, true},
      {"/x/Kavex.app/Contents/Frameworks/Veilstride Framework.framework/Versions/A/Helpers/gpu", false, true},
      {"/x/Kavex.app/Contents/Resources/runtime/bin/node", false, true},
      {"Contents/MacOS/Veilstride", false, false},
      {"/x/Contents/MacOS/veilstride", false, false},
      {"/x/Veilstride Framework.framework", false, false},
      {"/x/Contents/Resources/runtime/bin/nod", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ProcessSafety::isKavexIdentifier(row.text), row.identifier);
    EXPECT_EQ(ProcessSafety::isKavexExecutable(row.text), row.executable);
  }
}

// A line is split on any white space, tabs and the no-break spaces U+00A0 and U+3000 included, and
// counts only when a path follows the number: a number alone, "-" for an unreadable executable, or
// a marker in the number's place leaves the listing idle.
TEST(ProcessSafety, ListingLines) {
  const std::string app = "/Users/a/Applications/Kavex.app/Contents/MacOS/Veilstride";
  struct Row {
    std::string name;
    std::string listing;
    bool idle;
  };
  const std::vector<Row> rows = {
      {"empty listing", "", true},
      {"only line breaks", "\n\n\n", true},
      {"leading spaces, one space", "   4242 " + app + "\n", false},
      {"tab between the fields", "4242\t" + app + "\n", false},
      {"several spaces and tabs", "4242 \t  " + app + "\n", false},
      {"no final line break", "1 /bin/sh\n4242 " + app, false},
      {"trailing white space", "4242 " + app + " \t\n", false},
      {"no-break spaces around", "\u00a04242 " + app + "\u3000\n", false},
      {"a copy inside a mounted image", "7 /tmp/kavex-installer-x/volume/Kavex.app/Contents/MacOS/Veilstride\n", false},
      {"a number alone", "4242\n", true},
      {"a number and spaces", "4242   \n", true},
      {"marker without its leading slash at the start", "4242 Contents/MacOS/Veilstride\n", true},
      {"unreadable executables", "1 -\n2 -\n", true},
      {"path of a space-named folder", "9 /home/a/My Apps/Kavex.app/Contents/MacOS/Veilstride\n", false},
      {"marker in the pid column only", "/Contents/MacOS/Veilstride\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ProcessSafety::idleFromListing({kExitedZero, row.listing}), row.idle);
  }
}

TEST(ProcessSafety, ListingSizeCap) {
  // Exactly the cap, made of harmless lines, is read; one byte more is refused.
  std::string listing;
  // Each padding line is 50 bytes, so the loop stops with under 50 bytes left, which x's and a
  // line break fill to exactly the cap; no line names Kavex, so only size can fail it.
  const std::string line = "12345 /usr/bin/some-long-program-name-for-padding\n";
  while (listing.size() + line.size() <= ProcessSafety::maximumListing) listing += line;
  listing += std::string(ProcessSafety::maximumListing - listing.size() - 1, 'x') + "\n";
  ASSERT_EQ(listing.size(), ProcessSafety::maximumListing);
  EXPECT_TRUE(ProcessSafety::idleFromListing({kExitedZero, listing}));
  // One byte over the cap must be refused even though every line is harmless.
  listing += "\n";
  try {
    ProcessSafety::idleFromListing({kExitedZero, listing});
    ADD_FAILURE() << "accepted " << listing.size() << " bytes";
  } catch (const InstallerFailure& failure) {
    EXPECT_EQ(failure.message(), "Не удалось проверить закрытие Kavex. Повторите попытку.");
  }
}

// Any wait status but a plain exit(0) is refused even with a match, and one bad UTF-8 sequence
// anywhere is too, even after a matching line, so the whole text is checked, not just up to a
// match.
TEST(ProcessSafety, UndecidableListings) {
  const std::string match = "4242 /Applications/Kavex.app/Contents/MacOS/Veilstride\n";
  struct Row {
    std::string name;
    int status;
    std::string listing;
  };
  const std::vector<Row> rows = {
      {"non-zero exit even with a match", kExitedOne, match},
      {"killed by a signal", kKilled, "1 /bin/sh\n"},
      {"invalid UTF-8", kExitedZero, "1 /bin/\xff\xfe\n"},
      {"invalid UTF-8 after a match", kExitedZero, match + "2 /bin/\xc3\n"},
      {"encoded surrogate", kExitedZero, "1 /bin/\xed\xa0\x80\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      ProcessSafety::idleFromListing({row.status, row.listing});
      ADD_FAILURE() << "decided";
    } catch (const InstallerFailure& failure) {
      EXPECT_EQ(failure.message(), "Не удалось проверить закрытие Kavex. Повторите попытку.");
    }
  }
}

}  // namespace

}  // namespace Kavex
