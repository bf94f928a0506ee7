/*
 * Reads property list files and keeps libplist away from lists that would nest too deeply or
 * expand too far. parsePropertyList first bounds the number of containers: for a binary list from
 * its offset table, otherwise by counting opening tags. For a binary list it then totals, without
 * recursion, how many bytes the object graph expands to when each shared object is counted at
 * every reference. Only after both checks pass are the bytes handed to plist_from_memory.
 * binaryLayout reads the trailer, while objectOffset and binaryObject find one object's extent and
 * references within the bytes before the offset table. PropertyList owns the root node, freeing it
 * with plist_free.
 */
#include "install/property_list.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <plist/plist.h>

#include "platform/files.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::InstallerCore {
namespace {

std::size_t countOccurrences(std::string_view data, std::string_view needle) {
  std::size_t count = 0;
  // Counts every place the text appears, whatever surrounds it.
  for (std::size_t at = data.find(needle); at != std::string_view::npos; at = data.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::uint64_t readBigEndian(std::string_view data, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  // Big-endian, unlike the patch format. Callers keep offset + width within the data. Example:
  // bytes 01 02 give 0x0102.
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
  return value;
}

struct BinaryLayout {
  std::size_t trailer;  // where the 32-byte trailer begins
  std::size_t offsetSize;
  std::size_t referenceSize;
  std::uint64_t objects;
  std::uint64_t root;
  std::size_t table;  // where the offset table begins; every object lies before it
};

// A binary list ends in a 32-byte trailer naming its offset table, which lists where
// each object begins.
std::optional<BinaryLayout> binaryLayout(std::string_view data) {
  constexpr std::size_t kTrailer = 32;
  // Needs room for the eight-byte "bplist00" header plus the trailer.
  if (data.size() < 8 + kTrailer) return std::nullopt;
  BinaryLayout layout{};
  layout.trailer = data.size() - kTrailer;
  // Bytes 6 and 7 of the trailer give the two widths. Bytes 8, 16 and 24 start the object count,
  // the root index and the table's offset.
  layout.offsetSize = static_cast<unsigned char>(data[layout.trailer + 6]);
  layout.referenceSize = static_cast<unsigned char>(data[layout.trailer + 7]);
  layout.objects = readBigEndian(data, layout.trailer + 8, 8);
  layout.root = readBigEndian(data, layout.trailer + 16, 8);
  const std::uint64_t table = readBigEndian(data, layout.trailer + 24, 8);
  // Dividing rather than multiplying avoids overflow. Example: a trailer at 100, a table at 60 and
  // 2-byte offsets allow at most 20 objects.
  if (layout.offsetSize == 0 || layout.offsetSize > 8 || layout.referenceSize == 0 || layout.referenceSize > 8 ||
      table > layout.trailer || layout.objects > (layout.trailer - table) / layout.offsetSize) {
    return std::nullopt;
  }
  layout.table = static_cast<std::size_t>(table);
  return layout;
}

std::optional<std::size_t> objectOffset(std::string_view data, const BinaryLayout& layout, std::uint64_t index) {
  const std::uint64_t offset =
      readBigEndian(data, layout.table + static_cast<std::size_t>(index) * layout.offsetSize, layout.offsetSize);
  // Every offset must fall after the header and before the table, so an object's marker byte can
  // always be read.
  if (offset < 8 || offset >= layout.table) return std::nullopt;
  return static_cast<std::size_t>(offset);
}

// Every object the parser can reach is listed in the offset table, so the containers
// among them bound the depth (libplist refuses a list whose references form a cycle).
std::optional<std::size_t> binaryContainerBound(std::string_view data) {
  const auto layout = binaryLayout(data);
  if (!layout) return std::nullopt;
  std::size_t containers = 0;
  for (std::uint64_t i = 0; i < layout->objects; ++i) {
    const auto offset = objectOffset(data, *layout, i);
    if (!offset) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(data[*offset]) >> 4;
    // Objects whose marker has a high nibble of 0xA to 0xD count as containers.
    if (marker == 0xA || marker == 0xB || marker == 0xC || marker == 0xD) ++containers;
  }
  return containers;
}

struct BinaryObject {
  std::uint64_t encodedSize;  // marker, length, content or references
  std::size_t references;     // where its references begin
  std::uint64_t referenceCount;
};

std::optional<BinaryObject> binaryObject(std::string_view data, const BinaryLayout& layout, std::uint64_t index) {
  const auto offset = objectOffset(data, layout, index);
  if (!offset) return std::nullopt;
  const auto byteAt = [&data](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(data[at])); };
  const std::size_t end = layout.table;
  std::size_t at = *offset;
  const unsigned marker = byteAt(at++);
  const unsigned type = marker >> 4;
  const unsigned low = marker & 0xF;
  std::uint64_t count = low;
  const bool counted = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xC || type == 0xD;
  // A low nibble of 0xF means the count follows as its own integer object. Example: the bytes 0x10
  // 0x14 give width 1 and a count of 20.
  if (counted && low == 0xF) {
    if (at >= end || byteAt(at) >> 4 != 0x1) return std::nullopt;
    const std::size_t width = std::size_t{1} << (byteAt(at) & 0xF);
    ++at;
    // A width nibble of up to 15 could ask for 32768 bytes, so widths beyond 8 are refused.
    if (width > 8 || end - at < width) return std::nullopt;
    count = readBigEndian(data, at, width);
    at += width;
  }
  // The bytes left before the offset table, which bound every object's content.
  const std::size_t room = end - at;
  std::uint64_t references = 0;
  std::uint64_t content = 0;
  switch (type) {
    case 0x1:
    case 0x2:
      content = std::uint64_t{1} << low;
      break;
    case 0x3:
      content = 8;
      break;
    case 0x4:
    case 0x5:
      content = count;
      break;
    case 0x6:
      // count is tested before it is doubled, so 2 * count cannot overflow.
      if (count > room / 2) return std::nullopt;
      content = 2 * count;
      break;
    case 0x8:
      content = low + 1;
      break;
    case 0xA:
    case 0xC:
    case 0xD:
      // Type 0xD holds two references per counted item. Example: a count of 3 with 2-byte
      // references gives 6 references, or 12 bytes.
      references = type == 0xD ? 2 * count : count;
      // The count test comes first, so the doubling cannot overflow.
      if (count > room || references > room / layout.referenceSize) return std::nullopt;
      content = references * layout.referenceSize;
      break;
    default:
      break;
  }
  if (content > room) return std::nullopt;
  // The encoded size covers the marker, any count object and the content.
  return BinaryObject{at - *offset + content, at, references};
}

}  // namespace

std::string readPropertyListFile(const std::filesystem::path& file) {
  // Reading one byte past the cap detects an oversized file without reading all of it.
  std::string content = Platform::readRegularFile(file, maximumPropertyListSize + 1);
  if (content.size() > maximumPropertyListSize)
    Platform::throwSystemError(Platform::translated("cannot read"), file, EFBIG);
  return content;
}

std::optional<std::size_t> propertyListContainerBound(std::string_view data) {
  // The "bplist00" prefix picks the binary reading. Any other data is counted as XML text.
  if (data.starts_with("bplist00")) return binaryContainerBound(data);
  return countOccurrences(data, "<array") + countOccurrences(data, "<dict");
}

std::optional<std::uint64_t> binaryPropertyListExpansion(std::string_view data) {
  const auto layout = binaryLayout(data);
  // The root must be one of the listed objects.
  if (!layout || layout->root >= layout->objects) return std::nullopt;
  static constexpr std::uint64_t kPast = maximumPropertyListExpansion + 1;
  // A saturating sum: any total past the cap stays at kPast, so the sums never overflow.
  const auto add = [](std::uint64_t a, std::uint64_t b) { return std::min(a + b, kPast); };
  enum State : std::uint8_t { kUnseen, kOpen, kDone };
  // Both vectors are sized by the object count, which binaryLayout bounded by the file's length.
  std::vector<State> state(static_cast<std::size_t>(layout->objects), kUnseen);
  std::vector<std::uint64_t> cost(static_cast<std::size_t>(layout->objects), 0);
  struct Frame {
    std::uint64_t index;
    BinaryObject object;
    std::uint64_t next;
    std::uint64_t total;
  };
  // Depth first with a stack of its own: the references may nest as deep as the
  // file is long. A shared object is costed once and counted at every reference.
  std::vector<Frame> stack;
  // Each object costs its encoded size plus propertyListNodeCost, before its references are added.
  const auto enter = [&](std::uint64_t index) {
    const auto object = binaryObject(data, *layout, index);
    if (!object) return false;
    state[static_cast<std::size_t>(index)] = kOpen;
    stack.push_back({index, *object, 0, add(object->encodedSize, propertyListNodeCost)});
    return true;
  };
  if (!enter(layout->root)) return std::nullopt;
  for (;;) {
    Frame& top = stack.back();
    // An object is closed when all of its references are counted, or as soon as its total already
    // passes the cap.
    if (top.next == top.object.referenceCount || top.total == kPast) {
      const std::uint64_t total = top.total;
      state[static_cast<std::size_t>(top.index)] = kDone;
      cost[static_cast<std::size_t>(top.index)] = total;
      stack.pop_back();
      if (stack.empty()) return total;
      // A finished object's total is added to the one that referred to it.
      stack.back().total = add(stack.back().total, total);
      continue;
    }
    const std::uint64_t child =
        readBigEndian(data, top.object.references + static_cast<std::size_t>(top.next) * layout->referenceSize,
                      layout->referenceSize);
    ++top.next;
    if (child >= layout->objects) return std::nullopt;
    switch (state[static_cast<std::size_t>(child)]) {
      case kDone:
        // A shared object is added again at each reference. Example: an object costing 100 that is
        // referred to three times adds 300.
        top.total = add(top.total, cost[static_cast<std::size_t>(child)]);
        break;
      case kOpen:
        return std::nullopt;  // a cycle, which libplist refuses
      case kUnseen:
        if (!enter(child)) return std::nullopt;
        break;
    }
  }
}

PropertyList parsePropertyList(std::string_view data, const std::filesystem::path& source) {
  // The cheap container bound runs first, and the expansion walk only for binary lists, so
  // libplist sees the bytes only once both have passed.
  const auto bound = propertyListContainerBound(data);
  if (!bound)
    throw PropertyListError(
        Platform::filledIn(Platform::translated("cannot parse %s as a property list"), {source.native()}));
  if (*bound > maximumPropertyListContainers) {
    throw PropertyListError(
        Platform::filledIn(Platform::translated("cannot parse %s: the property list nests more than %s containers"),
                           {source.native(), std::to_string(maximumPropertyListContainers)}));
  }
  if (data.starts_with("bplist00")) {
    const auto expansion = binaryPropertyListExpansion(data);
    if (!expansion)
      throw PropertyListError(
          Platform::filledIn(Platform::translated("cannot parse %s as a property list"), {source.native()}));
    if (*expansion > maximumPropertyListExpansion) {
      throw PropertyListError(Platform::filledIn(
          Platform::translated("cannot parse %s: the property list shares its objects among too many references"),
          {source.native()}));
    }
  }
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  // A null root is how a refused parse shows here.
  if (root == nullptr)
    throw PropertyListError(
        Platform::filledIn(Platform::translated("cannot parse %s as a property list"), {source.native()}));
  return PropertyList(root);
}

void PropertyList::Free::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

// plist_get_node_type reads the node that root_ owns.
bool PropertyList::isDictionary() const { return plist_get_node_type(static_cast<plist_t>(root_.get())) == PLIST_DICT; }

// Returns nothing unless the root is a dictionary holding a string under key.
std::optional<std::string> PropertyList::text(const char* key) const {
  if (!isDictionary()) return std::nullopt;
  plist_t node = plist_dict_get_item(static_cast<plist_t>(root_.get()), key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  // Copies by the length that libplist gives, not up to a NUL.
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace Kavex::InstallerCore
