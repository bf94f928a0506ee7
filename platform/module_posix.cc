/*
 * Loads a module with dlopen and looks up one symbol with dlsym, giving its address or dlerror's
 * text.
 */
#include "platform/module.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <variant>

namespace Kavex::Platform {

std::variant<void*, std::string> loadSymbol(const std::filesystem::path& module, const char* symbol) {
  void* loaded = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) return std::string(::dlerror());
  void* address = ::dlsym(loaded, symbol);
  if (address == nullptr) return std::string(::dlerror());
  // The handle is never closed, so the address stays valid for the life of the process.
  return address;
}

}  // namespace Kavex::Platform
