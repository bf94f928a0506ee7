/*
 * Test support for the network tests: it moves a process into a private network namespace, points
 * the update host at a published site, counts requests in the host's access log, builds the two
 * test releases once per suite, and runs the scripted TLS server as a child process.
 * ScriptedServer's constructor forks the server and reads its port from the child's first output
 * line. finish() closes the child's input, collects its error output and reaps it. The destructor
 * kills and reaps a child that finish() has not reaped.
 */
#include "network/update_host.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/child_process.h"
#include "support/test_support.h"

namespace Kavex::testing_support {
namespace {

// The tests and the demo run without a proxy: the standard proxy variables would
// send the installer's requests elsewhere, as the system's proxy settings do.
const bool kProxiesCleared = [] {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  // The value is unused; it only makes the lambda run during static initialization.
  return true;
}();

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; end of file or any other error returns what was read so far.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

void enterPrivateNetwork(bool loopback) {
  if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
  if (!loopback) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  // The comma expression ORs IFF_UP into the flags just read, then writes them back; a failed
  // socket makes `up` false without any ioctl.
  const bool up =
      fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
      (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  // The socket is closed on success and failure alike, before the throw.
  if (fd >= 0) ::close(fd);
  if (!up) throw std::runtime_error("cannot bring up the loopback");
}

void serve(const std::filesystem::path& folder) {
  const std::filesystem::path link = kHostFolder / "www.next";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(folder, link);
  std::filesystem::rename(link, kHostFolder / "www");
}

std::string accessLog() { return readFile(kHostFolder / "access.log"); }

std::size_t requestsFor(const std::string& path) {
  const std::string log = accessLog();
  std::size_t count = 0;
  // The leading quote and trailing space anchor the path: for "/a.json", a line with `"GET
  // /a.json.sig ` is not counted.
  const std::string request = "\"GET " + path + " ";
  // Each search restarts one character past the last hit.
  for (std::size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) ++count;
  return count;
}

void TestReleasesSuite::SetUpTestSuite() {
  // A failure is recorded rather than thrown, so that SetUp can fail every test with its reason.
  problem_.clear();
  releases_ = std::make_unique<TemporaryFolder>();
  try {
    for (const auto& [version, build] : {std::pair{"2.0.0", "200"}, std::pair{"2.1.0", "210"}}) {
      std::filesystem::create_directory(*releases_ / version);
      makeTestApp(release(version), version, build);
    }
  } catch (const std::exception& error) {
    problem_ = error.what();
  }
}

void TestReleasesSuite::TearDownTestSuite() { releases_.reset(); }

void TestReleasesSuite::SetUp() { ASSERT_EQ(problem_, "") << "the releases could not be made"; }

std::filesystem::path TestReleasesSuite::release(const std::string& version) {
  return *releases_ / version / "Kavex.app";
}

ScriptedServer::ScriptedServer(const std::string& certificate, const std::string& script, int port) {
  int input[2];
  int output[2];
  int errors[2];
  // O_CLOEXEC keeps these ends out of the child's program; dup2 clears that flag on descriptors 0
  // to 2.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string program = std::string(KAVEX_SOURCE_DIR) + "/tests/host/scripted_server.py";
  const std::string pem = (kHostFolder / (certificate + ".pem")).string();
  const std::string key = (kHostFolder / (certificate + ".key")).string();
  const std::string portText = std::to_string(port);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::dup2(errors[1], 2);
    ::execl("/usr/bin/python3", "python3", program.c_str(), pem.c_str(), key.c_str(), script.c_str(), portText.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(errors[1]);
  // The parent keeps only the write end of the input, which finish() closes, and the read end of
  // the errors.
  input_ = input[1];
  errors_ = errors[0];
  // The first line only: the server keeps its output open.
  std::string portLine;
  char byte = 0;
  while (::read(output[0], &byte, 1) == 1 && byte != '\n') portLine += byte;
  ::close(output[0]);
  // atoi gives 0 for an empty or non-numeric line, such as when the child exits before printing,
  // so that case throws with its error output.
  port_ = std::atoi(portLine.c_str());
  if (port_ <= 0) throw std::runtime_error("the scripted server did not start: " + readAll(errors_));
}

ScriptedServer::~ScriptedServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (errors_ >= 0) ::close(errors_);
}

std::string ScriptedServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ScriptedServer::finish() {
  ::close(input_);
  input_ = -1;
  // The read ends only when the child closes its error output, normally by exiting, before
  // waitpid.
  std::string complaints = readAll(errors_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A failing exit with no error output still gives a non-empty verdict.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (complaints.empty()) complaints = "the scripted server failed";
  }
  return complaints;
}

}  // namespace Kavex::testing_support
