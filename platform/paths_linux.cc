#include <filesystem>

#include "platform/paths.h"

namespace Platform {

std::filesystem::path executableDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace Platform
