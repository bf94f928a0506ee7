// The local update host (nginx, started by the CTest fixture update_host) and the
// scripted TLS server, as the network tests use them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

inline const std::filesystem::path kHostFolder = KAVEX_TEST_HOST_DIR;
inline constexpr int kHostPort = KAVEX_TEST_HOST_PORT;

// Makes the host serve `folder` as its root (laid out as kavex-release publish
// writes it), in one step.
void serve(const std::filesystem::path& folder);

// What nginx has logged since the host started, one request a line.
std::string accessLog();

// Makes the two releases the network tests publish, as sealed test applications:
// `folder`/2.0.0/Kavex.app (build 200) and `folder`/2.1.0/Kavex.app (build 210). Gives
// "" when both are made, else the reason, so that a suite's set-up fails every test
// with it instead of skipping them.
std::string makeTestReleases(const std::filesystem::path& folder);

// scripted_server.py with one of the certificates the fixture made ("server" for the
// update host, "localhost", "other-host", "other-ca-localhost", "other-ca-server" for
// the update host from another CA) and a JSON script, at `port` (0: a free one). It
// fails the test, when finished, on any request it did not expect and on any
// scripted step that never happened.
class ScriptedServer {
 public:
  ScriptedServer(const std::string& certificate, const std::string& script, int port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "https://127.0.0.1:<port>" + `path`.
  std::string url(const std::string& path) const;
  // Tells it the test is done and gives its verdict: "" when everything went as
  // scripted, else its complaints.
  std::string finish();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int errors_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
