// Inside the platform layer only: what spawn needs from a system beyond POSIX.
#pragma once

#include <spawn.h>

namespace Kavex::Platform::detail {

// Adds to `actions` the closing of every descriptor from 3 up, so that a child
// inherits only its three streams; gives 0 or an error number.
int closeDescriptorsAbove2(posix_spawn_file_actions_t* actions) noexcept;

}  // namespace Kavex::Platform::detail
