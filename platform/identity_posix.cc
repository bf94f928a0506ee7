/*
 * Thin wrappers that expose the process's real user, effective user and umask.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "platform/identity.h"

namespace Kavex::Platform {

uid_t currentUser() noexcept { return ::getuid(); }
uid_t effectiveUser() noexcept { return ::geteuid(); }
mode_t setCreationMask(mode_t mask) noexcept { return ::umask(mask); }

}  // namespace Kavex::Platform
