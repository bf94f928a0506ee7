// Reading an application's Info.plist with libplist, bounded in size, nesting and expansion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Kavex::InstallerCore {

// A property list that could not be parsed: the platform-style error of this layer,
// shown with its own text and never turned into an installer sentence.
class PropertyListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An Info.plist is a few KiB; anything near this is not one.
inline constexpr std::size_t maximumPropertyListSize = 1'048'576;
// libplist parses containers recursively, about 110 bytes of stack a level for a
// binary list and half that for XML. No real Info.plist holds a tenth of this many
// containers, and this many need about 110 KiB: a fifth of a 512 KiB thread stack.
inline constexpr std::size_t maximumPropertyListContainers = 1'024;

// libplist builds a separate node for every reference in a binary list, so objects
// shared among references can make a few hundred bytes describe billions of nodes.
// The nodes built from one list may cost at most this much, each counted as its
// encoded bytes plus propertyListNodeCost: far beyond any real Info.plist, and a
// bound on the memory that parsing takes.
inline constexpr std::uint64_t maximumPropertyListExpansion = 32 * maximumPropertyListSize;
inline constexpr std::uint64_t propertyListNodeCost = 64;

// A parsed property list, read through this class alone.
class PropertyList {
 public:
  PropertyList(PropertyList&&) noexcept = default;
  PropertyList& operator=(PropertyList&&) noexcept = default;
  ~PropertyList() = default;

  // True when the list's root is a dictionary.
  bool isDictionary() const;
  // The text under `key` in the root dictionary: nothing when the root is not a
  // dictionary, or the key is missing or holds anything but a string.
  std::optional<std::string> text(const char* key) const;

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit PropertyList(void* root) : root_(root) {}
  friend PropertyList parsePropertyList(std::string_view data, const std::filesystem::path& source);

  std::unique_ptr<void, Free> root_;
};

// Reads the regular file at `file` (a final symbolic link is followed) whole.
// Throws std::system_error: with the system's error when it cannot be opened or read,
// EISDIR for a folder, EINVAL for anything else that is not a regular file (a FIFO,
// a device), EFBIG when it holds more than maximumPropertyListSize bytes.
std::string readPropertyListFile(const std::filesystem::path& file);

// An upper bound on the container nesting that libplist would build from `data`:
// for XML the number of "<array" and "<dict" tags, for a binary list the number of
// container objects in its offset table. Cheap, and never below the real depth.
// Nothing for a binary list whose trailer or offset table is malformed.
std::optional<std::size_t> propertyListContainerBound(std::string_view data);

// The cost, as above, of the nodes that libplist would build from the binary list
// `data`, every reference counted; counting stops just past
// maximumPropertyListExpansion. Nothing when an object or a reference on the way is
// malformed or out of range, or the references form a cycle.
std::optional<std::uint64_t> binaryPropertyListExpansion(std::string_view data);

// Parses XML or binary property-list bytes. Throws PropertyListError when they do
// not parse, when they hold more than maximumPropertyListContainers containers, or
// when a binary list expands beyond maximumPropertyListExpansion.
PropertyList parsePropertyList(std::string_view data, const std::filesystem::path& source);

}  // namespace Kavex::InstallerCore
