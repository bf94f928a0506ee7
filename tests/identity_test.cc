// Who a bundle claims to be, whether a release is newer, and paths through links.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/records.h"
#include "install/identity.h"
#include "install/property_list.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

using testing_support::runShell;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

// The message outcome returns when Info.plist parses but gives no valid identity: a field missing,
// of the wrong type or out of range, or a root that is not a dictionary.
const std::string kUnreadable = "Не удалось проверить версию приложения.";
// The message noSymlinks raises when any component of the path is itself a symbolic link.
const std::string kSymlink = "Установка через символическую ссылку запрещена.";

// What reading a bundle's identity gave, as one comparable text.
std::string outcome(const std::filesystem::path& bundle) {
  // Only InstallerFailure is turned into text here. A std::system_error or a parser error escapes,
  // and the tests that expect those rely on that. The fields are joined with " | ", so an empty
  // identifier gives " | 1.2.3 | 42".
  try {
    const ApplicationVersion version = InstallerCore::version(bundle);
    return version.identifier + " | " + version.version + " | " + std::to_string(version.build);
  } catch (const InstallerFailure& failure) {
    return failure.message();
  }
}

// Wraps a root value in the XML prologue, DOCTYPE and plist element, so each row only writes the
// root.
std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// The three identity keys with valid values. `extra` goes after them inside the same dictionary,
// so a key repeated there comes later in the document; the row with CFBundleVersion 43 shows that
// the later value is the one read.
std::string identityDict(const std::string& extra = "") {
  return "<dict>\n"
         "  <key>CFBundleIdentifier</key><string>local.veilstride.mac</string>\n"
         "  <key>CFBundleShortVersionString</key><string>1.2.3</string>\n"
         "  <key>CFBundleVersion</key><string>42</string>\n" +
         extra + "</dict>";
}

// What outcome returns for identityDict() unchanged, in either format.
const std::string kIdentity = "local.veilstride.mac | 1.2.3 | 42";

// Returns the bundle path so a call can pass the new bundle straight to outcome or
// InstallerCore::version.
std::filesystem::path makeBundle(const std::filesystem::path& bundle, std::string_view infoPlist) {
  std::filesystem::create_directories(bundle / "Contents");
  writeFile(bundle / "Contents" / "Info.plist", infoPlist);
  return bundle;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  // One allocation for the whole result; the deep rows repeat a seven- or eight-byte tag tens of
  // thousands of times.
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A binary list written here, apart from any library: `depth` arrays, each holding
// `fanOut` references to the next, the last one empty. With a fan-out above one the
// arrays share their children, which a parser that copies per reference multiplies.
constexpr std::size_t kContainerCap = InstallerCore::maximumPropertyListContainers;

// Object i is the array at depth i, and each of its references names object i + 1. For
// binaryArrays(1, 1): the header fills bytes 0-7, object 0 at offset 8 is marker 0xA1 with
// reference 00 00 00 01 in bytes 9-12, and object 1 at offset 13 is the empty marker 0xA0.
std::string binaryArrays(std::size_t depth, std::size_t fanOut) {
  // Appends the low `width` bytes of value, most significant first, which is how the binary format
  // stores its integers.
  const auto bigEndian = [](std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  std::string data = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i <= depth; ++i) {
    offsets.push_back(data.size());
    if (i == depth) {
      data += static_cast<char>(0xA0);
      break;
    }
    // The high nibble 0xA marks an array and the low nibble holds its count, so fanOut must stay
    // below 15 to fit there; 14 is the widest used.
    data += static_cast<char>(0xA0 | fanOut);
    for (std::size_t k = 0; k < fanOut; ++k) bigEndian(data, i + 1, 4);
  }
  // The offset table starts right after the last object and holds one four-byte offset per object,
  // in object order.
  const std::uint64_t table = data.size();
  for (const auto offset : offsets) bigEndian(data, offset, 4);
  // The 32-byte trailer: six unused bytes, the offset and reference widths, the object count
  // (depth + 1), root object 0, and the table's position.
  data += std::string(6, '\0');
  data += static_cast<char>(4);  // offset size
  data += static_cast<char>(4);  // reference size
  bigEndian(data, offsets.size(), 8);
  bigEndian(data, 0, 8);  // root
  bigEndian(data, table, 8);
  return data;
}

// Writes each row's Info.plist, given as a Python value, with Python's plistlib in
// both its XML and its binary format: a writer independent of the reader tested.
void writeWithPlistlib(const std::filesystem::path& base, const std::vector<std::string>& values) {
  // The script's w() copies BASE and applies keyword changes, a None value removing the key, so
  // each row reads as one change to a valid identity.
  std::string script =
      "import datetime, os, plistlib, sys\n"
      "BASE = {'CFBundleIdentifier': 'local.veilstride.mac', 'CFBundleShortVersionString': '1.2.3',\n"
      "        'CFBundleVersion': '42'}\n"
      "def w(**changes):\n"
      "    d = dict(BASE)\n"
      "    for k, v in changes.items():\n"
      "        if v is None: d.pop(k)\n"
      "        else: d[k] = v\n"
      "    return d\n"
      "rows = [\n";
  // Each value is pasted in as Python source. Row i is written to base/xml/i.app and
  // base/binary/i.app, so a row's index in `values` names its bundle; sort_keys=False keeps keys
  // in insertion order.
  for (const auto& value : values) script += "    " + value + ",\n";
  script +=
      "]\n"
      "for name, fmt in (('xml', plistlib.FMT_XML), ('binary', plistlib.FMT_BINARY)):\n"
      "    for i, value in enumerate(rows):\n"
      "        folder = os.path.join(sys.argv[1], name, str(i) + '.app', 'Contents')\n"
      "        os.makedirs(folder)\n"
      "        with open(os.path.join(folder, 'Info.plist'), 'wb') as f:\n"
      "            f.write(plistlib.dumps(value, fmt=fmt, sort_keys=False))\n";
  writeFile(base / "write.py", script);
  // stderr is merged into the output so that a failing script's traceback shows in the assertion
  // message.
  const auto result = runShell("python3 '" + (base / "write.py").string() + "' '" + base.string() + "' 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
}

struct IdentityRow {
  std::string name;
  std::string python;  // the Info.plist content as a Python value
  // Either the joined identity text or the failure message that outcome returns.
  std::string expected;
};

TEST(Identity, XMLAndBinaryListsReadTheSame) {
  // The rows pin these rules. A build is a string of ASCII digits from 1 to 999999999 with no
  // leading zero, sign or white space. A version is three dot-separated parts, each 0 to 999999
  // with no leading zero. An identifier is any string, empty and non-ASCII included. Every value
  // must be a string, keys are case-sensitive, and the root must be a dictionary.
  const std::vector<IdentityRow> rows = {
      {"valid", "w()", kIdentity},
      {"other keys are ignored", "w(Other=[1, {'a': datetime.datetime(2020, 1, 1)}], CFBundleName='Kavex')", kIdentity},
      {"build 999999999", "w(CFBundleVersion='999999999')", "local.veilstride.mac | 1.2.3 | 999999999"},
      {"build 1", "w(CFBundleVersion='1')", "local.veilstride.mac | 1.2.3 | 1"},
      {"build 0", "w(CFBundleVersion='0')", kUnreadable},
      {"build 01", "w(CFBundleVersion='01')", kUnreadable},
      {"build +5", "w(CFBundleVersion='+5')", kUnreadable},
      {"build -5", "w(CFBundleVersion='-5')", kUnreadable},
      {"build of ten digits", "w(CFBundleVersion='1000000000')", kUnreadable},
      {"build empty", "w(CFBundleVersion='')", kUnreadable},
      {"build with a space", "w(CFBundleVersion=' 42')", kUnreadable},
      {"build with a line feed", "w(CFBundleVersion='42\\n')", kUnreadable},
      {"build 1.0", "w(CFBundleVersion='1.0')", kUnreadable},
      {"build in Arabic-Indic digits", "w(CFBundleVersion='\\u0664\\u0662')", kUnreadable},
      {"build an integer", "w(CFBundleVersion=42)", kUnreadable},
      {"build a real", "w(CFBundleVersion=42.0)", kUnreadable},
      {"build a boolean", "w(CFBundleVersion=True)", kUnreadable},
      {"build data", "w(CFBundleVersion=b'42')", kUnreadable},
      {"build a date", "w(CFBundleVersion=datetime.datetime(2020, 1, 1))", kUnreadable},
      {"build an array", "w(CFBundleVersion=['42'])", kUnreadable},
      {"build missing", "w(CFBundleVersion=None)", kUnreadable},
      {"version 0.0.0", "w(CFBundleShortVersionString='0.0.0')", "local.veilstride.mac | 0.0.0 | 42"},
      {"version 999999.999999.999999", "w(CFBundleShortVersionString='999999.999999.999999')",
       "local.veilstride.mac | 999999.999999.999999 | 42"},
      {"version 1.2", "w(CFBundleShortVersionString='1.2')", kUnreadable},
      {"version 1.2.3.4", "w(CFBundleShortVersionString='1.2.3.4')", kUnreadable},
      {"version 01.2.3", "w(CFBundleShortVersionString='01.2.3')", kUnreadable},
      {"version 1.2.03", "w(CFBundleShortVersionString='1.2.03')", kUnreadable},
      {"version 1000000.0.0", "w(CFBundleShortVersionString='1000000.0.0')", kUnreadable},
      {"version with a line feed", "w(CFBundleShortVersionString='1.2.3\\n')", kUnreadable},
      {"version empty", "w(CFBundleShortVersionString='')", kUnreadable},
      {"version an integer", "w(CFBundleShortVersionString=1)", kUnreadable},
      {"version a real", "w(CFBundleShortVersionString=1.5)", kUnreadable},
      {"version a boolean", "w(CFBundleShortVersionString=False)", kUnreadable},
      {"version a date", "w(CFBundleShortVersionString=datetime.datetime(2020, 1, 1))", kUnreadable},
      {"version missing", "w(CFBundleShortVersionString=None)", kUnreadable},
      {"identifier empty", "w(CFBundleIdentifier='')", " | 1.2.3 | 42"},
      {"identifier of another application", "w(CFBundleIdentifier='com.example.other')",
       "com.example.other | 1.2.3 | 42"},
      {"identifier outside ASCII", "w(CFBundleIdentifier='\\u043a\\u0430\\u0432\\u0435\\u043a\\u0441')",
       "кавекс | 1.2.3 | 42"},
      {"identifier an integer", "w(CFBundleIdentifier=5)", kUnreadable},
      {"identifier a boolean", "w(CFBundleIdentifier=True)", kUnreadable},
      {"identifier a date", "w(CFBundleIdentifier=datetime.datetime(2020, 1, 1))", kUnreadable},
      {"identifier data", "w(CFBundleIdentifier=b'local.veilstride.mac')", kUnreadable},
      {"identifier a dictionary", "w(CFBundleIdentifier={'a': 'b'})", kUnreadable},
      {"identifier missing", "w(CFBundleIdentifier=None)", kUnreadable},
      {"keys in the wrong case", "{k.lower(): v for k, v in BASE.items()}", kUnreadable},
      {"empty dictionary", "{}", kUnreadable},
      {"top-level array", "[BASE]", kUnreadable},
      {"top-level text", "'1.2.3'", kUnreadable},
      {"top-level integer", "42", kUnreadable},
  };
  TemporaryFolder folder;
  std::vector<std::string> values;
  for (const auto& row : rows) values.push_back(row.python);
  // All rows are written in one Python run, in both formats, before any is read.
  writeWithPlistlib(folder.path(), values);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Each row must give the same result from the XML file and the binary file.
    for (const std::string format : {"xml", "binary"}) {
      SCOPED_TRACE(format);
      EXPECT_EQ(outcome(folder / format / (std::to_string(i) + ".app")), rows[i].expected);
    }
  }
}

TEST(Identity, HandWrittenXMLList) {
  TemporaryFolder folder;
  // Cases plistlib cannot produce: a repeated key, where the later value is used; an entity and a
  // character reference, which are resolved before the build is checked ("&#52;2" reads as 42);
  // and a build written as <integer>, which is refused.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {identityDict(), kIdentity},
      {identityDict("  <key>CFBundleVersion</key><string>43</string>\n"), "local.veilstride.mac | 1.2.3 | 43"},
      {"<dict><key>CFBundleIdentifier</key><string></string>"
       "<key>CFBundleShortVersionString</key><string>1.2.3</string>"
       "<key>CFBundleVersion</key><string>42</string></dict>",
       " | 1.2.3 | 42"},
      {"<dict><key>CFBundleIdentifier</key><string>a&amp;b</string>"
       "<key>CFBundleShortVersionString</key><string>1.2.3</string>"
       "<key>CFBundleVersion</key><string>&#52;2</string></dict>",
       "a&b | 1.2.3 | 42"},
      {"<dict><key>CFBundleIdentifier</key><string>x</string>"
       "<key>CFBundleShortVersionString</key><string>1.2.3</string>"
       "<key>CFBundleVersion</key><integer>42</integer></dict>",
       kUnreadable},
      {"<array>" + identityDict() + "</array>", kUnreadable},
      {"<string>1.2.3</string>", kUnreadable},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first);
    EXPECT_EQ(outcome(makeBundle(folder / (std::to_string(i) + ".app"), xmlPlist(rows[i].first))), rows[i].second);
  }
}

// The platform's error: its type, its code, and that it names the file.
void expectSystemError(const std::function<void()>& work, std::errc code) {
  // An exception of any other type escapes the try and fails the test.
  try {
    work();
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), code) << error.what();
    // The error text must name Info.plist, so the file at fault can be told from the error alone.
    EXPECT_NE(std::string(error.what()).find("Info.plist"), std::string::npos) << error.what();
  }
}

TEST(Identity, UnreadableInfoPlistGivesTheSystemsError) {
  TemporaryFolder folder;
  std::filesystem::create_directories(folder / "NoPlist.app" / "Contents");
  std::filesystem::create_directories(folder / "Folder.app" / "Contents" / "Info.plist");
  std::filesystem::create_directories(folder / "Big.app" / "Contents");
  // 2 << 20 is 2,097,152 bytes of spaces, far past the 1,048,576-byte cap tested below.
  writeFile(folder / "Big.app" / "Contents" / "Info.plist", xmlPlist(identityDict()) + std::string(2 << 20, ' '));
  std::filesystem::create_directories(folder / "Dangling.app" / "Contents");
  // A dangling link gives ENOENT, just like a missing file, because the link is followed to its
  // absent target.
  std::filesystem::create_symlink(folder / "nowhere", folder / "Dangling.app" / "Contents" / "Info.plist");

  expectSystemError([&] { InstallerCore::version(folder / "NoPlist.app"); }, std::errc::no_such_file_or_directory);
  // Missing.app is never created, so the bundle folder itself is absent.
  expectSystemError([&] { InstallerCore::version(folder / "Missing.app"); }, std::errc::no_such_file_or_directory);
  expectSystemError([&] { InstallerCore::version(folder / "Dangling.app"); }, std::errc::no_such_file_or_directory);
  // A folder standing where Info.plist should be gives EISDIR, not a parse error.
  expectSystemError([&] { InstallerCore::version(folder / "Folder.app"); }, std::errc::is_a_directory);
  expectSystemError([&] { InstallerCore::version(folder / "Big.app"); }, std::errc::file_too_large);
}

TEST(Identity, SizeCapIsOneMebibyte) {
  TemporaryFolder folder;
  const std::string plist = xmlPlist(identityDict());
  // White space after the document pads it to any length.
  const auto padded = [&plist](std::size_t size) { return plist + std::string(size - plist.size(), '\n'); };
  // Exactly 1,048,576 bytes is read and 1,048,577 is refused, so the cap includes its limit.
  EXPECT_EQ(outcome(makeBundle(folder / "Exact.app", padded(1'048'576))), kIdentity);
  expectSystemError([&] { InstallerCore::version(makeBundle(folder / "Over.app", padded(1'048'577))); },
                    std::errc::file_too_large);
}

TEST(Identity, LinkedInfoPlistIsFollowed) {
  TemporaryFolder folder;
  writeFile(folder / "real.plist", xmlPlist(identityDict()));
  std::filesystem::create_directories(folder / "Linked.app" / "Contents");
  // Here the link sits on Info.plist itself, and reading follows it, unlike noSymlinks.
  std::filesystem::create_symlink(folder / "real.plist", folder / "Linked.app" / "Contents" / "Info.plist");
  EXPECT_EQ(outcome(folder / "Linked.app"), kIdentity);
}

TEST(Identity, DeviceBehindALinkIsRefusedAtOnce) {
  TemporaryFolder folder;
  std::filesystem::create_directories(folder / "Zero.app" / "Contents");
  // /dev/zero never ends. It must be refused with EINVAL within two seconds instead of being read
  // up to the size cap.
  std::filesystem::create_symlink("/dev/zero", folder / "Zero.app" / "Contents" / "Info.plist");
  const auto started = std::chrono::steady_clock::now();
  expectSystemError([&] { InstallerCore::version(folder / "Zero.app"); }, std::errc::invalid_argument);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(Identity, FIFOIsRefusedWithoutWaitingForAWriter) {
  TemporaryFolder folder;
  std::filesystem::create_directories(folder / "Fifo.app" / "Contents");
  const auto fifo = folder / "Fifo.app" / "Contents" / "Info.plist";
  // Opening a FIFO to read blocks until a writer appears, so a reader that opens it plainly would
  // hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::exception_ptr error;
  // finishesWithin runs the call with a five-second limit and stores what it throws in `error`.
  // releaseFIFO is passed along so that a call stuck on the FIFO can be let go and the test can
  // end.
  const bool finished = testing_support::finishesWithin(
      std::chrono::seconds(5), [&] { InstallerCore::version(folder / "Fifo.app"); },
      [&] { testing_support::releaseFIFO(fifo); }, error);
  EXPECT_TRUE(finished) << "reading the identity waited on a FIFO";
  ASSERT_TRUE(error);
  expectSystemError([&] { std::rethrow_exception(error); }, std::errc::invalid_argument);
}

struct ParseRow {
  std::string name;
  std::string content;
};

void expectPropertyListError(const std::vector<ParseRow>& rows) {
  TemporaryFolder folder;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Each row fits within maximumPropertyListSize, so the refusal has to come from the parser and
    // not from the size check, which raises file_too_large.
    ASSERT_LE(rows[i].content.size(), InstallerCore::maximumPropertyListSize);
    const auto bundle = makeBundle(folder / (std::to_string(i) + ".app"), rows[i].content);
    const auto started = std::chrono::steady_clock::now();
    try {
      InstallerCore::version(bundle);
      ADD_FAILURE() << "parsed";
    } catch (const InstallerCore::PropertyListError& error) {
      EXPECT_NE(std::string(error.what()).find("Info.plist"), std::string::npos) << error.what();
    }
    // Five seconds per row: deep, cyclic or exploding input must be refused quickly, not worked
    // through.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

TEST(Identity, TextThatIsNotAPropertyListGivesTheParsersError) {
  const std::string xml = xmlPlist(identityDict());
  std::string garbage(4096, '\0');
  // 4096 bytes of filler that depend only on their position, so every run feeds the parser the
  // same bytes.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) & 0xFF);
  expectPropertyListError({
      {"empty file", ""},
      {"words", "this is not a property list"},
      {"bytes", garbage},
      {"binary magic and garbage", "bplist00" + garbage},
      {"binary magic alone", "bplist00"},
      {"XML cut short", xml.substr(0, xml.size() / 2)},
      {"XML without its end tags", xmlPlist("<dict><key>CFBundleIdentifier</key><string>x")},
      {"JSON", "{\"CFBundleIdentifier\": \"local.veilstride.mac\"}"},
  });
}

TEST(Identity, DeepOrExplodingListsAreRefusedCleanly) {
  // Sizes for these rows: 100,000 levels of binaryArrays take 8 + 5 × 100,000 + 1 + 4 × 100,001 +
  // 32 = 900,045 bytes, under the size cap. binaryArrays(kContainerCap, 1) holds kContainerCap + 1
  // arrays. Fourteen-way sharing over six levels expands to 8,108,731 arrays.
  expectPropertyListError({
      {"binary list of 100000 nested arrays", binaryArrays(100'000, 1)},
      {"binary list of one container past the cap", binaryArrays(kContainerCap, 1)},
      {"XML list of 60000 nested arrays", xmlPlist(repeat("<array>", 60'000) + repeat("</array>", 60'000))},
      {"XML list of one container past the cap",
       xmlPlist(
           identityDict("<key>Deep</key>" + repeat("<array>", kContainerCap) + repeat("</array>", kContainerCap)))},
      {"binary list whose array holds itself",
       [] {
         // binaryArrays(1, 1) has two objects, and object 0's only reference occupies bytes 9-12
         // and names object 1.
         std::string data = binaryArrays(1, 1);
         data[12] = 0;  // the last byte of the first array's one reference
         return data;
       }()},
      {"binary list with a reference past its objects",
       [] {
         std::string data = binaryArrays(1, 1);
         // Only objects 0 and 1 exist, so reference 5 points past the object table.
         data[12] = 5;
         return data;
       }()},
      // 24 levels of two shared references: 33 million arrays once expanded.
      {"binary list whose arrays share their children", binaryArrays(24, 2)},
      {"binary list whose arrays share their children, shallow and wide", binaryArrays(6, 14)},
  });
}

TEST(Identity, NestingUpToTheCapIsRead) {
  TemporaryFolder folder;
  // The dictionary and arrays up to the cap.
  const std::string deep =
      identityDict("<key>Deep</key>" + repeat("<array>", kContainerCap - 1) + repeat("</array>", kContainerCap - 1));
  // The dictionary plus kContainerCap - 1 arrays reaches the cap exactly, and the identity is
  // still read.
  EXPECT_EQ(outcome(makeBundle(folder / "Deep.app", xmlPlist(deep))), kIdentity);
  // Lists that parse, yet hold an array where the dictionary belongs.
  EXPECT_EQ(outcome(makeBundle(folder / "Shallow.app", binaryArrays(3, 1))), kUnreadable);
  // kContainerCap arrays in a chain: exactly at the cap, so this one parses.
  EXPECT_EQ(outcome(makeBundle(folder / "DeepBinary.app", binaryArrays(kContainerCap - 1, 1))), kUnreadable);
  // Ten levels with two shared references expand to 2^11 - 1 = 2,047 arrays.
  EXPECT_EQ(outcome(makeBundle(folder / "Shared.app", binaryArrays(10, 2))), kUnreadable);
  // Shared children within the expansion cap are fine.
  EXPECT_TRUE(InstallerCore::binaryPropertyListExpansion(binaryArrays(10, 2)).has_value());
  // The expansion count for the 2,047-array list is within maximumPropertyListExpansion, which is
  // why it parsed above.
  EXPECT_LE(*InstallerCore::binaryPropertyListExpansion(binaryArrays(10, 2)),
            InstallerCore::maximumPropertyListExpansion);
}

TEST(Identity, XMLListOfAHundredThousandNestedArraysIsTooLargeToRead) {
  TemporaryFolder folder;
  const std::string content = xmlPlist(repeat("<array>", 100'000) + repeat("</array>", 100'000));
  // 100,000 levels of tags take 700,000 + 800,000 bytes, over the cap, so the size check answers
  // with file_too_large before any parse.
  ASSERT_GT(content.size(), InstallerCore::maximumPropertyListSize);
  const auto bundle = makeBundle(folder / "Deep.app", content);
  expectSystemError([&] { InstallerCore::version(bundle); }, std::errc::file_too_large);
}

struct NewerRow {
  std::string release;
  std::int64_t releaseBuild;
  std::string installed;
  std::int64_t installedBuild;
  bool expected;
};

TEST(Identity, IsNewerComparesVersionThenBuildNumerically) {
  // Versions are compared part by part as numbers (1.10.0 is newer than 1.9.9), and the build is
  // compared only when all three parts are equal. A malformed version on either side gives false,
  // and so does a part too large to hold.
  const std::vector<NewerRow> rows = {
      {"1.10.0", 1, "1.9.9", 500, true},
      {"1.2.3", 10, "1.2.3", 10, false},
      {"1.2.3", 11, "1.2.3", 10, true},
      {"1.2.3", 900, "1.2.4", 1, false},
      {"2.0.0", 1, "1.999999.999999", 999'999'999, true},
      {"1.999999.999999", 999'999'999, "2.0.0", 1, false},
      {"0.0.1", 1, "0.0.0", 999'999'999, true},
      {"0.0.0", 2, "0.0.0", 1, true},
      {"0.0.0", 1, "0.0.0", 2, false},
      {"10.0.0", 1, "9.0.0", 1, true},
      {"1.0.10", 1, "1.0.9", 1, true},
      {"1.2.3", 1, "1.3.0", 1, false},
      {"999999.999999.999999", 999'999'999, "999999.999999.999998", 999'999'999, true},
      // Text that is not three numbers is never newer, whatever the other side says.
      {"1.2", 5, "0.0.0", 1, false},
      {"1.2.3.4", 5, "0.0.0", 1, false},
      {"2.0.0-beta", 5, "1.0.0", 1, false},
      {"2.0.0\n", 5, "1.0.0", 1, false},
      {" 2.0.0", 5, "1.0.0", 1, false},
      {"a.b.c", 5, "1.0.0", 1, false},
      {"", 5, "1.0.0", 1, false},
      {"99999999999999999999.0.0", 5, "1.0.0", 1, false},
      {"2.0.0", 5, "1.0", 1, false},
      {"2.0.0", 5, "1.0.0\n", 1, false},
      {"2.0.0", 5, "", 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.release + " build " + std::to_string(row.releaseBuild) + " against " + row.installed + " build " +
                 std::to_string(row.installedBuild));
    // Only the version and build change from row to row; the other Release fields stay fixed.
    const Release release{row.release, row.releaseBuild, "https://updates.kavex.test/downloads/Kavex-1.dmg",
                          std::string(64, 'a'), 1};
    const ApplicationVersion installed{"local.veilstride.mac", row.installed, row.installedBuild};
    EXPECT_EQ(InstallerCore::isNewer(release, installed), row.expected);
  }
}

TEST(Identity, ApplicationVersionsAreEqualOnlyInAllThreeFields) {
  const ApplicationVersion a{"local.veilstride.mac", "1.2.3", 42};
  // operator== compares all three fields; changing any single one must make the values unequal.
  EXPECT_EQ(a, (ApplicationVersion{"local.veilstride.mac", "1.2.3", 42}));
  EXPECT_NE(a, (ApplicationVersion{"local.veilstride.mac", "1.2.3", 43}));
  EXPECT_NE(a, (ApplicationVersion{"local.veilstride.mac", "1.2.4", 42}));
  EXPECT_NE(a, (ApplicationVersion{"local.veilstride.max", "1.2.3", 42}));
}

// "passes" when noSymlinks returns normally, and otherwise the failure's message.
std::string symlinkOutcome(const std::filesystem::path& path) {
  try {
    InstallerCore::noSymlinks(path);
    return "passes";
  } catch (const InstallerFailure& failure) {
    return failure.message();
  }
}

TEST(Identity, NoSymlinksRefusesAnyLinkedComponent) {
  TemporaryFolder folder;
  // canonical resolves any link in the temporary folder's own path, which would otherwise make
  // every row fail.
  const auto base = std::filesystem::canonical(folder.path());
  std::filesystem::create_directories(base / "home" / "Applications" / "Kavex.app");
  std::filesystem::create_directories(base / "elsewhere" / "Applications" / "Kavex.app");
  std::filesystem::create_directories(base / "linkedhome");
  // linkedhome/Applications is a link to a real folder, so every path below it goes through a
  // link.
  std::filesystem::create_symlink(base / "elsewhere" / "Applications", base / "linkedhome" / "Applications");
  std::filesystem::create_symlink(base / "home", base / "homelink");
  std::filesystem::create_symlink(base / "home" / "Applications" / "Kavex.app",
                                  base / "home" / "Applications" / "Link.app");
  std::filesystem::create_symlink(base / "nowhere", base / "home" / "Applications" / "Dangling.app");
  // A relative target is resolved against the link's own folder, so this link leads to the real
  // Kavex.app beside it.
  std::filesystem::create_symlink("Kavex.app", base / "home" / "Applications" / "Relative.app");

  // Components that do not exist pass, and so do "/" and "//". Any existing component that is
  // itself a link is refused, whether it sits at the end or in the middle and even when it
  // dangles; a trailing slash does not hide it.
  const std::vector<std::pair<std::filesystem::path, std::string>> rows = {
      {base / "home" / "Applications" / "Kavex.app", "passes"},
      {base / "home" / "Applications" / "Missing.app", "passes"},
      {base / "home" / "Missing" / "Deeper" / "Kavex.app", "passes"},
      {base / "home" / "Applications" / "Kavex.app/", "passes"},
      {"/", "passes"},
      {"//", "passes"},
      {base / "linkedhome" / "Applications" / "Kavex.app", kSymlink},
      {base / "linkedhome" / "Applications" / "Missing.app", kSymlink},
      {base / "linkedhome" / "Applications", kSymlink},
      {base / "linkedhome" / "Applications/", kSymlink},
      {base / "linkedhome" / "Applications//", kSymlink},
      {base / "homelink" / "Applications" / "Kavex.app", kSymlink},
      {base / "homelink" / "Applications" / "Missing" / "Kavex.app", kSymlink},
      {base / "home" / "Applications" / "Link.app", kSymlink},
      {base / "home" / "Applications" / "Link.app/", kSymlink},
      {base / "home" / "Applications" / "Dangling.app", kSymlink},
      {base / "home" / "Applications" / "Relative.app", kSymlink},
      {base / "home" / "Applications" / "Link.app" / "Contents", kSymlink},
  };
  for (const auto& [path, expected] : rows) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(symlinkOutcome(path), expected);
  }
}

}  // namespace

}  // namespace Kavex
