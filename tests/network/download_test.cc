// The capped download against the local nginx update host and against the scripted
// TLS server, for what nginx cannot do. Every refusal leaves nothing at the
// destination and no temporary file beside it.
#include "download/download.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "network/update_host.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::entries;
using testing_support::ScriptedServer;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

const std::string kUnavailable = "InstallerFailure: Сервер загрузки недоступен. Попробуйте позже.";
const std::string kBadSize = "InstallerFailure: Недопустимый размер загруженного файла.";
// What a user reads of a body beyond the cap, and libcurl's own text after it.
std::string overCap(const std::string& host) {
  return "TransportError: the file from the server " + host + " is larger than allowed (Maximum file size exceeded)";
}

// "ok" or the kind and text of what start() threw.
std::string outcome(const std::function<void()>& work) {
  try {
    work();
    return "ok";
  } catch (const InstallerFailure& failure) {
    return "InstallerFailure: " + failure.message();
  } catch (const InstallerCore::TransportError& error) {
    return std::string("TransportError: ") + error.what() + " (" + error.transportText() + ")";
  } catch (const std::system_error& error) {
    return std::string("std::system_error: ") + error.what();
  }
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(site / "files");
    testing_support::serve(site.path());
    fs::create_directory(downloads);
  }

  // Downloads `url` into downloads/file with `maximum`, recording every report.
  std::string fetch(const std::string& url, std::int64_t maximum) {
    return outcome([&] {
      InstallerDownload download(downloads / "file", maximum, [this](double fraction) { reports.push_back(fraction); });
      EXPECT_EQ(download.start(url), downloads / "file");
    });
  }
  static std::string onHost(const std::string& path) { return "https://updates.kavex.test" + path; }

  TemporaryFolder site;
  TemporaryFolder folder;
  const fs::path downloads = folder / "downloads";
  std::vector<double> reports;
};

TEST_F(Download, TheExactCapIsAcceptedAndOneByteOverIsNot) {
  const std::string body(300'000, 'k');
  writeFile(site / "files/image.dmg", body);

  EXPECT_EQ(fetch(onHost("/files/image.dmg"), 300'000), "ok");
  EXPECT_EQ(testing_support::readFile(downloads / "file"), body);
  struct stat stored {};
  ASSERT_EQ(::stat((downloads / "file").c_str(), &stored), 0);
  EXPECT_EQ(stored.st_mode & 07777, 0600u);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(entries(downloads), std::vector<std::string>{"file"});

  fs::remove(downloads / "file");
  reports.clear();
  EXPECT_EQ(fetch(onHost("/files/image.dmg"), 299'999), overCap("updates.kavex.test"));
  EXPECT_EQ(entries(downloads), std::vector<std::string>{});
  for (const double fraction : reports) EXPECT_LE(fraction, 1.0);
}

// A download that the disk cannot hold fails with the system's own words and leaves
// nothing: a 64 KiB file system, mounted in this test's own mount table, takes the
// body of 300,000 bytes.
TEST_F(Download, AFullDiskFailsWithTheSystemsWordsAndLeavesNothing) {
  writeFile(site / "files/image.dmg", std::string(300'000, 'k'));
  ASSERT_EQ(::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
  const std::string outcome = fetch(onHost("/files/image.dmg"), 300'000);
  const auto left = entries(downloads);
  ASSERT_EQ(::umount(downloads.c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(outcome.starts_with("std::system_error: cannot write " + downloads.string() + "/.file.")) << outcome;
  EXPECT_TRUE(outcome.ends_with(": No space left on device")) << outcome;
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A proxy (the https_proxy of the environment) that refuses the tunnel: what failed is
// the proxy, and the user reads so, not that the update host broke the connection.
TEST_F(Download, AProxyThatRefusesTheTunnelIsNamedAsTheProxy) {
  const fs::path portFile = folder / "proxy-port";
  const testing_support::BackgroundProcess proxy(
      {"/usr/bin/python3", "-c",
       "import socket, sys\n"
       "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
       "open(sys.argv[1] + '.new', 'w').write(str(s.getsockname()[1]))\n"
       "import os; os.rename(sys.argv[1] + '.new', sys.argv[1])\n"
       "while True:\n"
       "    c, _ = s.accept(); c.recv(65536)\n"
       "    c.sendall(b'HTTP/1.1 407 Proxy Authentication Required\\r\\nContent-Length: 0\\r\\n\\r\\n'); c.close()\n",
       portFile.string()});
  for (int i = 0; i < 500 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(portFile)) << "the proxy did not start";
  ::setenv("https_proxy", ("http://127.0.0.1:" + testing_support::readFile(portFile)).c_str(), 1);
  const std::string outcome = fetch(onHost("/files/image.dmg"), 100);
  ::unsetenv("https_proxy");
  EXPECT_EQ(outcome, "TransportError: cannot connect through the proxy server (CONNECT tunnel failed, response 407)");
  EXPECT_EQ(entries(downloads), std::vector<std::string>{});
}

// An exception must never unwind through libcurl: it ends the transfer and comes out
// of start() as it was thrown.
TEST_F(Download, AProgressCallbackThatThrowsEndsTheDownloadCleanly) {
  writeFile(site / "files/image.dmg", std::string(300'000, 'k'));
  InstallerDownload download(downloads / "file", 300'000, [](double) { throw std::runtime_error("window gone"); });
  try {
    download.start(onHost("/files/image.dmg"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "window gone");
  }
  EXPECT_EQ(entries(downloads), std::vector<std::string>{});
}

TEST_F(Download, OnlyStatus200Counts) {
  writeFile(site / "files/empty", "");
  struct Row {
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"/status/204", kUnavailable}, {"/status/206", kUnavailable}, {"/missing", kUnavailable},
      {"/status/500", kUnavailable}, {"/files/empty", kBadSize},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(fetch(onHost(row.path), 1'000'000), row.expected);
    EXPECT_EQ(entries(downloads), std::vector<std::string>{});
  }
}

TEST_F(Download, AnExistingDestinationIsLeftAlone) {
  writeFile(site / "files/image.dmg", "new");
  writeFile(downloads / "file", "old");
  const std::string refusal = fetch(onHost("/files/image.dmg"), 100);
  // The temporary file's name is random: "cannot move <downloads>/.file.XXXXXX to ...".
  EXPECT_TRUE(refusal.starts_with("std::system_error: cannot move " + (downloads / ".file.").string())) << refusal;
  EXPECT_TRUE(refusal.ends_with(" to " + (downloads / "file").string() + ": File exists")) << refusal;
  EXPECT_EQ(testing_support::readFile(downloads / "file"), "old");
  EXPECT_EQ(entries(downloads), std::vector<std::string>{"file"});
}

// What nginx cannot do, from a server that fails the test on any request it did not
// expect: a second request after a redirect, say.
TEST_F(Download, RefusesWhatAHostileOrBrokenServerSends) {
  struct Row {
    std::string name;
    std::string certificate;
    std::string script;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a redirect to the same host (302)", "localhost",
       R"([{"request": "GET /image.dmg", "respond": {"status": 302, "headers": {"Location": "/elsewhere.dmg"},
           "body": "moved"}}])",
       kUnavailable},
      {"a permanent redirect (301)", "localhost",
       R"([{"request": "GET /image.dmg", "respond": {"status": 301, "headers": {"Location": "https://127.0.0.1/x"},
           "body": ""}}])",
       kUnavailable},
      {"an endless chunked body", "localhost",
       R"([{"request": "GET /image.dmg", "respond": {"status": 200, "chunked": "forever"}}])", overCap("127.0.0.1")},
      {"a body that ends before its length", "localhost",
       R"([{"request": "GET /image.dmg", "respond": {"status": 200, "length": 1000, "body": "only this"}}])",
       "TransportError: the connection to the server 127.0.0.1 broke off (transfer closed with 991 bytes remaining to "
       "read)"},
      // Answers that are not HTTP as libcurl speaks it: its texts name them, the user
      // reads that the answer cannot be read.
      {"an answer without a status line (HTTP/0.9)", "localhost",
       R"([{"request": "GET /image.dmg", "respond": {"raw": "Kavex is installed\n"}}])",
       "TransportError: the server 127.0.0.1 sent an answer that cannot be read (Received HTTP/0.9 when not "
       "allowed)"},
      {"an unknown HTTP version", "localhost",
       R"([{"request": "GET /image.dmg", "respond": {"raw": "HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok"}}])",
       "TransportError: the server 127.0.0.1 sent an answer that cannot be read (Unsupported HTTP version (1.2) in "
       "response)"},
      {"a header beyond libcurl's limit", "localhost",
       R"([{"request": "GET /image.dmg",
            "respond": {"raw": [["HTTP/1.1 200 OK\r\nX-Long: ", 1], ["x", 400000], ["\r\n\r\n", 1]]}}])",
       "TransportError: the server 127.0.0.1 sent an answer that cannot be read (Out of memory)"},
      {"a certificate from another CA", "other-ca-localhost", R"([{"handshake": "refused"}])",
       "TransportError: the certificate of the server 127.0.0.1 cannot be trusted (SSL certificate problem: unable to "
       "get local issuer certificate)"},
      {"a certificate for another host", "other-host", R"([{"handshake": "refused"}])",
       "TransportError: the certificate of the server 127.0.0.1 cannot be trusted (SSL: no alternative certificate "
       "subject name matches target host name '127.0.0.1')"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.certificate, row.script);
    EXPECT_EQ(fetch(server.url("/image.dmg"), 1'000'000), row.expected);
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(entries(downloads), std::vector<std::string>{});
  }
}

// Sixty seconds without data end the transfer. Not in the sanitizer run.
TEST_F(Download, LongStallEndsTheTransfer) {
  ScriptedServer server(
      "localhost", R"([{"request": "GET /image.dmg", "respond": {"status": 200, "length": 1000, "stall": true}}])");
  EXPECT_EQ(
      fetch(server.url("/image.dmg"), 1'000'000),
      "TransportError: the download from the server 127.0.0.1 stopped: no data came for 60 seconds (Operation too "
      "slow. Less than 1 bytes/sec transferred the last 60 seconds)");
  EXPECT_EQ(server.finish(), "");
  EXPECT_EQ(entries(downloads), std::vector<std::string>{});
}

TEST_F(Download, OnlyHTTPSIsSpoken) {
  EXPECT_EQ(
      fetch("http://updates.kavex.test/files/image.dmg", 100),
      "TransportError: Protocol \"http\" not supported or disabled in libcurl (Protocol \"http\" not supported or "
      "disabled in libcurl)");
  EXPECT_EQ(entries(downloads), std::vector<std::string>{});
}

}  // namespace

}  // namespace Kavex
