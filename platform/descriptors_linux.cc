/*
 * Gives the read-ahead hint for the whole file; its result is ignored.
 */
#include <fcntl.h>

#include "platform/descriptors.h"

namespace Kavex::Platform {

void adviseSequential(int fd) noexcept { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace Kavex::Platform
