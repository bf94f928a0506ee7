// Who this process acts as, and the mask its new items get.
#pragma once

#include <sys/types.h>

namespace Kavex::Platform {

// The real user who runs this process: whose items the installer may act on.
uid_t currentUser() noexcept;

// The effective user of this process: the owner of what it creates.
uid_t effectiveUser() noexcept;

// Sets the file-creation mask of the process; gives the previous one.
mode_t setCreationMask(mode_t mask) noexcept;

}  // namespace Kavex::Platform
