// The installer window with the real workflow, as a user meets it: the offscreen
// platform, the local update host, the real tools. Each case runs in a child of its
// own, in a root file system of its own where it needs "/Applications".
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/installer_window.h"
#include "base/records.h"
#include "install/identity.h"
#include "network/update_host.h"
#include "platform/messages.h"
#include "support/child_process.h"
#include "support/private_root.h"
#include "support/test_support.h"
#include "window/window_driver.h"
#include "workflow/workflow.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::runChild;
using testing_support::TemporaryFolder;

const fs::path kManifestKey = fs::path(KAVEX_SOURCE_DIR) / "demo/keys/manifest-demo-only.pem";

// The messages of the README's table for users, each «…» of its first column.
std::vector<std::string> documentedMessages() {
  const std::string readme = testing_support::readFile(fs::path(KAVEX_SOURCE_DIR) / "README.md");
  const std::size_t table = readme.find("What the messages mean and what to do");
  std::vector<std::string> messages;
  if (table == std::string::npos) return messages;
  const std::string open = "«";
  const std::string close = "»";
  for (std::size_t line = readme.find("\n| «", table); line != std::string::npos;
       line = readme.find("\n| «", line + 1)) {
    const std::size_t end = readme.find(" | ", line);
    // Messages quote button titles in «» of their own: only the outermost pair counts.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t at = line; at < end;) {
      if (readme.compare(at, open.size(), open) == 0) {
        if (depth++ == 0) start = at + open.size();
        at += open.size();
      } else if (readme.compare(at, close.size(), close) == 0) {
        if (--depth == 0) messages.push_back(readme.substr(start, at - start));
        at += close.size();
      } else {
        ++at;
      }
    }
  }
  return messages;
}

// The status line of what describe() gives.
std::string statusLine(const std::string& described) {
  const std::size_t at = described.find("status: ");
  if (at == std::string::npos) return described;
  return described.substr(at + 8, described.find('\n', at) - at - 8);
}

class WindowUpdate : public testing_support::TestReleasesSuite {
 protected:
  void SetUp() override {
    TestReleasesSuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directory(temporary);
    fs::create_directory(folder / "home");
  }

  void publish(const std::string& version) {
    const fs::path site = folder / ("site-" + version);
    const auto published = runChild({testing_support::kRelease.string(), "publish", "--app", release(version).string(),
                                     "--key", kManifestKey.string(), "--output", site.string()});
    if (published.exitStatus != 0) throw std::runtime_error("kavex-release publish: " + published.standardError);
    testing_support::serve(site);
  }

  // Opens the window on the real workflow (with `home`, a temporary directory of the
  // test's own and `idle`), presses its button once, and gives what the window shows
  // when the run has ended.
  std::string pressOnce(
      const fs::path& home, const std::function<bool()>& idle = [] { return true; }) {
    testing_support::OffscreenApplication application;
    InstallerWindowEnvironment environment;
    environment.home = home;
    environment.perform = [this, home, idle](const fs::path& target, const InstallerWorkflow::Progress& progress) {
      InstallerWorkflow::Environment run;
      run.home = home;
      run.temporaryDirectory = temporary;
      run.idle = idle;
      return InstallerWorkflow::perform(target, progress, run);
    };
    environment.openApplication = [](const fs::path&) {};
    InstallerAppDelegate delegate(environment);
    delegate.applicationDidFinishLaunching();
    delegate.installAction();
    const bool ended = testing_support::waitUntil([&] { return delegate.windowShouldClose(); }, 120);
    return (ended ? "" : "still running\n") + testing_support::describe(delegate);
  }

  TemporaryFolder folder;
  const fs::path temporary = folder / "tmp";
};

// The shared Kavex, updated through the window by an administrator, stays open to every
// user of the machine: another user can list and read the whole new bundle.
TEST_F(WindowUpdate, TheSharedKavexStaysOpenToEveryUser) {
  publish("2.1.0");
  TemporaryFolder scratch;
  const std::string outcome = testing_support::runInPrivateRoot(
      scratch.path(),
      [&] {
        fs::remove_all("/Applications");
        fs::create_directory("/Applications");
        ::chmod("/Applications", 0755);
        testing_support::makeTestApp("/Applications/Kavex.app", "2.0.0", "200");
        const std::string shown = pressOnce(folder / "no-home");
        if (InstallerCore::version("/Applications/Kavex.app").version != "2.1.0") return "not installed:\n" + shown;
        const std::string unreadable =
            testing_support::unreadableBy(testing_support::kNobody, "/Applications/Kavex.app");
        return unreadable.empty() ? std::string("every user can read Kavex 2.1.0") : "unreadable:\n" + unreadable;
      },
      {"/dev", folder.path(), fs::path(KAVEX_BIN_DIR).parent_path()});
  EXPECT_EQ(outcome, "every user can read Kavex 2.1.0");
  EXPECT_FALSE(fs::exists("/Applications/Kavex.app")) << "the private root leaked";
}

// What a user reads when the update host cannot be reached is in the README's table,
// word for word, in the user's language: no network, a host that refuses the
// connection, one that never answers (the sixty seconds of the connect limit).
TEST_F(WindowUpdate, TransportFailuresReadAsTheReadmeSays) {
  const std::vector<std::string> documented = documentedMessages();
  ASSERT_GT(documented.size(), 20u) << "the README's table of messages was not found";
  struct Row {
    std::string name;
    std::function<void()> network;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"no network", [] { testing_support::enterPrivateNetwork(false); },
       "нет сетевого пути к серверу updates.kavex.test: проверьте подключение к сети"},
      {"a host that refuses the connection", [] { testing_support::enterPrivateNetwork(); },
       "сервер updates.kavex.test отклонил подключение"},
      {"a host that never answers",
       [] {
         testing_support::enterPrivateNetwork();
         // Connections are taken into the backlog and never spoken to.
         const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_port = htons(static_cast<std::uint16_t>(testing_support::kHostPort));
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
             ::listen(listener, 16) != 0) {
           throw std::runtime_error("cannot listen on the host's port");
         }
       },
       "сервер updates.kavex.test не ответил вовремя"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string shown = testing_support::runForked([&] {
      row.network();
      ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
      Platform::useUserLanguageForMessages("../share/locale");
      return statusLine(pressOnce(folder / "home"));
    });
    EXPECT_EQ(shown, row.expected);
    EXPECT_NE(std::find(documented.begin(), documented.end(), shown), documented.end())
        << "the README's table does not have «" << shown << "»";
  }
}

}  // namespace

}  // namespace Kavex
