// The local update host (nginx, started by the CTest fixture update_host) and the
// scripted TLS server, as the network tests use them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace Kavex::testing_support {

inline const std::filesystem::path kHostFolder = KAVEX_TEST_HOST_DIR;
inline constexpr int kHostPort = KAVEX_TEST_HOST_PORT;

// Makes the host serve `folder` as its root (laid out as kavex-release publish
// writes it), in one step.
void serve(const std::filesystem::path& folder);

// What nginx has logged since the host started, one request a line.
std::string accessLog();

// How many GET requests for `path` the host has logged.
std::size_t requestsFor(const std::string& path);

// A suite whose tests publish Kavex 2.0.0 (build 200) and 2.1.0 (build 210), made as
// sealed test applications when the suite starts (each suite that runs makes its own,
// so a repeated run never finds what an earlier tear-down removed) and removed when it
// ends. When they cannot be made, every test fails in SetUp with the reason; none is
// skipped. A derived SetUp calls this one first and returns on a fatal failure.
class TestReleasesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // The bundle of `version`, "2.0.0" or "2.1.0".
  static std::filesystem::path release(const std::string& version);

 private:
  static inline std::unique_ptr<TemporaryFolder> releases_;
  static inline std::string problem_;
};

// Moves this process into a network namespace of its own, where the host's port is
// free and nothing answers; with `loopback`, its loopback is brought up (without it,
// no address can be reached at all, as with no network). Throws std::runtime_error.
void enterPrivateNetwork(bool loopback = true);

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

}  // namespace Kavex::testing_support
