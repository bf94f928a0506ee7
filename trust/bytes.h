// A string of bytes: what keys, signatures and decoded texts are held in.
#pragma once

#include <cstdint>
#include <vector>

namespace Kavex::InstallerCore {

using Bytes = std::vector<std::uint8_t>;

}  // namespace Kavex::InstallerCore
