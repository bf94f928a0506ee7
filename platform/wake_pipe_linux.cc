/*
 * Creates the pipe with both ends non-blocking and close-on-exec, so wake() and drain() never wait
 * and spawned children never inherit the ends. A wake-up is one byte written to the write end. The
 * reader watches readEnd() and then calls drain() to empty it.
 */
#include "platform/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/descriptors.h"
#include "platform/messages.h"

namespace Kavex::Platform {

WakePipe::WakePipe(const char* purpose) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::system_category(), translated("cannot create a pipe for") + " " + purpose);
  }
  read_.reset(ends[0]);
  write_.reset(ends[1]);
}

void WakePipe::wake() noexcept {
  const char byte = 1;
  // Only EINTR retries. Any other failure ends the loop, including EAGAIN on a full pipe, and then
  // bytes are already waiting for the reader.
  while (::write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

void WakePipe::drain() noexcept {
  char bytes[256];
  // Reads in 256-byte chunks until read returns 0 or fails. On the non-blocking end, EAGAIN means
  // the pipe is empty.
  while (::read(read_.get(), bytes, sizeof bytes) > 0) {
  }
}

}  // namespace Kavex::Platform
