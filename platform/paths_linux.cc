/*
 * Finds the running executable's folder through the link /proc/self/exe.
 */
#include <filesystem>

#include "platform/paths.h"

namespace Kavex::Platform {

std::filesystem::path executableDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace Kavex::Platform
