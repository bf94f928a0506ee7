#include "trust/core.h"

#include <cmath>
#include <utility>

#include "kavex/build_settings.h"
#include "trust/failure.h"

namespace InstallerCore {

const std::string& feed() {
  static const std::string address =
      "https://" + std::string(BuildSettings::updateHost) + "/updates/stable-macos-arm64.json";
  return address;
}

void fail(std::string message) { throw InstallerFailure(std::move(message)); }

std::optional<std::int64_t> integer(const nlohmann::json* value, std::int64_t max) {
  // nlohmann keeps booleans apart from numbers, so true and false never get here.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < 0 || number > static_cast<double>(max) || number != std::floor(number)) {
    return std::nullopt;
  }
  // Integers keep their exact value: the double above may have rounded one just past
  // 2^53 down into range, and the exact value must still be within the bound.
  if (value->is_number_unsigned()) {
    const auto exact = value->get<std::uint64_t>();
    if (exact > static_cast<std::uint64_t>(max)) return std::nullopt;
    return static_cast<std::int64_t>(exact);
  }
  if (value->is_number_integer()) {
    const auto exact = value->get<std::int64_t>();
    if (exact < 0 || exact > max) return std::nullopt;
    return exact;
  }
  return static_cast<std::int64_t>(number);
}

}  // namespace InstallerCore
