/*
 * Fills a buffer from getrandom, looping until every byte is written.
 */
#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <system_error>

#include "platform/messages.h"
#include "platform/random.h"

namespace Kavex::Platform {

void fillRandom(std::span<unsigned char> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may give fewer bytes than asked or fail with EINTR; each pass asks only for the
    // bytes still missing.
    const ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), translated("cannot read the system's random source"));
    }
    filled += static_cast<std::size_t>(count);
  }
}

}  // namespace Kavex::Platform
