// Code loaded at run time: a part that only some runs need (the window and its
// toolkit) stays out of the others.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace Kavex::Platform {

// Loads the shared module `module` (all its symbols bound now, none shared with
// what is loaded later) and gives the address of its symbol `symbol`, or the loader's
// own text of why it could not. The module stays loaded.
std::variant<void*, std::string> loadSymbol(const std::filesystem::path& module, const char* symbol);

}  // namespace Kavex::Platform
