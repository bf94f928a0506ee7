// One capped download over HTTPS into a given file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace Kavex {

namespace InstallerCore {

inline constexpr std::string_view serverUnavailableFailure = "Сервер загрузки недоступен. Попробуйте позже.";
inline constexpr std::string_view downloadSizeFailure = "Недопустимый размер загруженного файла.";

// A transfer that failed: the connection, TLS, a time-out, or the cap. what() says
// what happened in the user's language, naming the host where that helps, as the
// system's description of a transport error reads; for a failure that the download
// is not expected to meet, it is libcurl's own text.
class TransportError : public std::runtime_error {
 public:
  TransportError(int code, const std::string& description, std::string transportText)
      : std::runtime_error(description), code_(code), transportText_(std::move(transportText)) {}
  // The libcurl result code.
  int code() const noexcept { return code_; }
  // libcurl's own text, for a publisher's report.
  const std::string& transportText() const noexcept { return transportText_; }
  // True when the body was announced or grew beyond the download's cap.
  bool beyondCap() const noexcept;

 private:
  int code_;
  std::string transportText_;
};

// What the server answered to one download, for a report that says why a download
// was refused: the installer shows only its own sentence.
struct DownloadAnswer {
  long status = 0;       // the HTTP status; 0 when no response came
  std::string location;  // the absolute address a redirect named, never followed; empty without one
  // The response's Cache-Control and Date headers as sent, each header's instances
  // joined with ", "; empty without one.
  std::string cacheControl;
  std::string date;
};

}  // namespace InstallerCore

// Fetches one URL into `destination` with `maximum` bytes as a hard cap. The policy
// is fixed: a GET over HTTPS only (TLS 1.2 or newer, peer and host verified against
// the build's trust file when it has one, else the system store); redirects never
// followed; no cookies, no cache, no content decoding asked for or applied, so the
// bytes counted are the bytes stored; a 60-second connect time-out, no data for 60
// seconds or more than 1,800 seconds in all end the transfer. The standard proxy
// variables apply, as the system's proxy settings would.
//
// The body streams into a private temporary file beside `destination`, which every
// failure removes. One object serves one download.
class InstallerDownload {
 public:
  // `progress` gets bytes written ÷ `maximum`, at most 1.0, each time data has been
  // written, on the thread that called start().
  InstallerDownload(std::filesystem::path destination, std::int64_t maximum, std::function<void(double)> progress);

  InstallerDownload(const InstallerDownload&) = delete;
  InstallerDownload& operator=(const InstallerDownload&) = delete;

  // Runs the whole download, blocking the caller, and gives `destination` once the
  // file is in place with mode 0600. Throws:
  //  - InstallerCore::TransportError for a transport failure, a time-out, or a body
  //    announced or growing beyond `maximum` (the transfer is cut at the cap);
  //  - InstallerFailure(serverUnavailableFailure) for any status but 200 (a redirect
  //    too, which is never followed);
  //  - InstallerFailure(downloadSizeFailure) for a stored body of 0 bytes or over
  //    `maximum`;
  //  - std::system_error when the temporary file cannot be made, read or given its
  //    mode, or the move into place fails (an existing `destination` is never
  //    replaced, EEXIST).
  // Nothing new is at `destination` after any failure. Called once per object.
  std::filesystem::path start(const std::string& url);

  // What the server answered, once start() has returned or thrown.
  const InstallerCore::DownloadAnswer& answer() const noexcept { return answer_; }

 private:
  std::filesystem::path destination_;
  std::int64_t maximum_;
  std::function<void(double)> progress_;
  bool started_ = false;
  InstallerCore::DownloadAnswer answer_;
};

}  // namespace Kavex
