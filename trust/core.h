// Constants and small pure helpers shared by every subsystem. All are safe on any
// thread; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trust/failure.h"

namespace InstallerCore {

// The address of the signed manifest on the update host.
const std::string& feed();
inline constexpr std::string_view bundleIdentifier = "local.veilstride.mac";
// 2^31 bytes: the largest installer image that is ever accepted.
inline constexpr std::int64_t maximumInstallerSize = 2'147'483'648;

// Throws InstallerFailure(message).
[[noreturn]] void fail(std::string message);

inline constexpr std::int64_t maximumJSONInteger = 9'007'199'254'740'991;  // 2^53 - 1

// A non-negative JSON integer no greater than `max`; booleans, strings, fractions,
// negatives and non-finite values give nothing. 5.0 and 5e0 count as 5.
std::optional<std::int64_t> integer(const nlohmann::json* value, std::int64_t max = maximumJSONInteger);

}  // namespace InstallerCore
