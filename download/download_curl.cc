#include "download/download.h"

#include <curl/curl.h>
#include <curl/header.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/failure.h"
#include "kavex/build_settings.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/items.h"
#include "platform/moves.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex {

namespace {

// Larger than libcurl's 16 KiB, for fewer callbacks and writes on an image of
// gigabytes, as the curl tool does; larger buffers measured no faster.
constexpr long kReceiveBuffer = 100 * 1024;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void initializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error(Platform::translated("cannot initialise libcurl"));
  });
}

struct Transfer {
  int fd;
  std::int64_t maximum;
  const std::function<void(double)>& progress;
  std::int64_t written = 0;
  bool overCap = false;
  int writeError = 0;
  std::exception_ptr progressFailure{};  // never let an exception cross libcurl's C code
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  const std::size_t length = size * count;
  if (static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(transfer.maximum - transfer.written)) {
    transfer.overCap = true;
    return 0;  // ends the transfer: nothing past the cap is ever stored
  }
  transfer.writeError = Platform::writeAll(transfer.fd, std::string_view(data, length));
  if (transfer.writeError != 0) return 0;
  transfer.written += static_cast<std::int64_t>(length);
  try {
    transfer.progress(std::min(1.0, static_cast<double>(transfer.written) / static_cast<double>(transfer.maximum)));
  } catch (...) {
    transfer.progressFailure = std::current_exception();
    return 0;
  }
  return length;
}

template <typename Value>
void set(CURL* handle, CURLoption option, Value value) {
  const CURLcode result = curl_easy_setopt(handle, option, value);
  if (result != CURLE_OK)
    throw InstallerCore::TransportError(result, curl_easy_strerror(result), curl_easy_strerror(result));
}

// The limits of a transfer, in seconds.
constexpr long kConnectSeconds = 60;
constexpr long kStallSeconds = 60;
constexpr long kTotalSeconds = 1800;

// The host of `url`, as the user knows the update host; empty when it has none.
std::string hostOf(const std::string& url) {
  const std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {};
  }
  std::string text = host;
  curl_free(host);
  return text;
}

curl_off_t timeInfo(CURL* handle, CURLINFO info) {
  curl_off_t microseconds = 0;
  return curl_easy_getinfo(handle, info, &microseconds) == CURLE_OK ? microseconds : 0;
}

// What a user reads of a transfer that failed with `result`: what happened, with the
// host where it helps, in the user's language. libcurl's texts are for whoever
// debugs the transfer, and never translated; one that the download is not expected
// to meet is shown as it is.
std::string describeFailure(CURL* handle, CURLcode result, const std::string& host, const std::string& transportText) {
  const auto withHost = [&host](const std::string& pattern) { return Platform::filledIn(pattern, {host}); };
  // A proxy that refused the tunnel: what failed is the proxy, not the host.
  long proxyAnswer = 0;
  if (curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxyAnswer) == CURLE_OK && proxyAnswer != 0 &&
      proxyAnswer != 200) {
    return Platform::translated("cannot connect through the proxy server");
  }
  const bool connected = timeInfo(handle, CURLINFO_APPCONNECT_TIME_T) != 0;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return withHost(Platform::translated("the server %s cannot be found: check the network connection"));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Platform::translated("the proxy server cannot be found: check the network connection");
    case CURLE_PROXY:
      return Platform::translated("cannot connect through the proxy server");
    case CURLE_COULDNT_CONNECT: {
      long error = 0;
      if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &error) != CURLE_OK) error = 0;
      switch (error) {
        case ECONNREFUSED:
          return withHost(Platform::translated("the server %s refused the connection"));
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTUNREACH:
        case EHOSTDOWN:
          return withHost(
              Platform::translated("there is no network path to the server %s: check the network connection"));
        case ETIMEDOUT:
          return withHost(Platform::translated("the server %s did not answer in time"));
        default:
          return withHost(Platform::translated("cannot connect to the server %s"));
      }
    }
    case CURLE_OPERATION_TIMEDOUT:
      // Not yet connected, with TLS: the connect limit.
      if (!connected) {
        return withHost(Platform::translated("the server %s did not answer in time"));
      }
      if (timeInfo(handle, CURLINFO_TOTAL_TIME_T) >= static_cast<curl_off_t>(kTotalSeconds) * 1'000'000) {
        return Platform::filledIn(Platform::translated("the download from the server %s took longer than %s minutes"),
                                  {host, std::to_string(kTotalSeconds / 60)});
      }
      return Platform::filledIn(
          Platform::translated("the download from the server %s stopped: no data came for %s seconds"),
          {host, std::to_string(kStallSeconds)});
    case CURLE_PEER_FAILED_VERIFICATION:
      return withHost(Platform::translated("the certificate of the server %s cannot be trusted"));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return withHost(Platform::translated("a secure connection to the server %s cannot be made"));
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return withHost(Platform::translated("the connection to the server %s broke off"));
    // Once connected over TLS, an answer that is not HTTP as spoken here (HTTP/0.9, an
    // unknown version, a header beyond libcurl's limit) is the host's doing.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY:
      if (!connected) return transportText;
      [[fallthrough]];
    case CURLE_WEIRD_SERVER_REPLY:
      return withHost(Platform::translated("the server %s sent an answer that cannot be read"));
    case CURLE_FILESIZE_EXCEEDED:
      return withHost(Platform::translated("the file from the server %s is larger than allowed"));
    default:
      return transportText;
  }
}

}  // namespace

bool InstallerCore::TransportError::beyondCap() const noexcept { return code_ == CURLE_FILESIZE_EXCEEDED; }

InstallerDownload::InstallerDownload(std::filesystem::path destination, std::int64_t maximum,
                                     std::function<void(double)> progress)
    : destination_(std::move(destination)), maximum_(maximum), progress_(std::move(progress)) {}

std::filesystem::path InstallerDownload::start(const std::string& url) {
  if (started_) throw std::logic_error("an InstallerDownload serves one download");
  started_ = true;
  initializeLibrary();
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw std::runtime_error(Platform::translated("cannot create a libcurl handle"));
  CURL* handle = easy.get();

  Platform::TemporaryFile file(destination_);
  Transfer transfer{file.fd(), maximum_, progress_};
  char errorText[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> connectTo;

  set(handle, CURLOPT_ERRORBUFFER, errorText);
  set(handle, CURLOPT_URL, url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "https");
  set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(handle, CURLOPT_FOLLOWLOCATION, 0L);
  set(handle, CURLOPT_HTTPGET, 1L);
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!BuildSettings::tlsCAFile.empty()) {
    // Debian's libcurl also reads the system's folder of certificates unless told
    // not to: the trust file must replace the system store, not extend it.
    set(handle, CURLOPT_CAINFO, std::string(BuildSettings::tlsCAFile).c_str());
    set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!BuildSettings::connectTo.empty()) {
    connectTo.reset(curl_slist_append(nullptr, std::string(BuildSettings::connectTo).c_str()));
    if (!connectTo) throw std::bad_alloc();
    set(handle, CURLOPT_CONNECT_TO, connectTo.get());
  }
  // The low-speed limit starts once connected; connecting and the handshake have a
  // limit of their own.
  set(handle, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  set(handle, CURLOPT_TIMEOUT, kTotalSeconds);
  set(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maximum_));
  set(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(handle, CURLOPT_WRITEFUNCTION, &receive);
  set(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode result = curl_easy_perform(handle);
  long status = 0;
  const bool answered = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
  answer_.status = answered ? status : 0;
  char* location = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    answer_.location = location;
  }
  // Every instance of a header, joined as one list (as HTTP reads repeated headers).
  const auto header = [handle](const char* name) {
    std::string joined;
    struct curl_header* found = nullptr;
    for (std::size_t index = 0;
         curl_easy_header(handle, name, index, CURLH_HEADER, -1, &found) == CURLHE_OK && found != nullptr; ++index) {
      if (!joined.empty()) joined += ", ";
      joined += found->value;
      if (index + 1 >= found->amount) break;
    }
    return joined;
  };
  answer_.cacheControl = header("Cache-Control");
  answer_.date = header("Date");
  if (transfer.progressFailure) std::rethrow_exception(transfer.progressFailure);
  if (transfer.writeError != 0)
    Platform::throwSystemError(Platform::translated("cannot write"), file.path(), transfer.writeError);
  // A body that grew beyond the cap fails as one announced beyond it.
  const CURLcode failure = transfer.overCap ? CURLE_FILESIZE_EXCEEDED : result;
  if (failure != CURLE_OK) {
    const std::string transportText =
        errorText[0] != '\0' && !transfer.overCap ? errorText : curl_easy_strerror(failure);
    throw InstallerCore::TransportError(failure, describeFailure(handle, failure, hostOf(url), transportText),
                                        transportText);
  }
  if (!answered || status != 200) {
    InstallerCore::fail(std::string(InstallerCore::serverUnavailableFailure));
  }
  const struct stat stored = Platform::statusOf(file.fd(), file.path());
  if (stored.st_size <= 0 || stored.st_size > maximum_)
    InstallerCore::fail(std::string(InstallerCore::downloadSizeFailure));

  // Through the descriptor, before the file has a name that anyone else chose.
  Platform::setMode(file.fd(), 0600, file.path());
  Platform::moveWithoutReplacing(file.path(), destination_);
  file.keep();
  return destination_;
}

}  // namespace Kavex
