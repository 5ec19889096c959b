#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::authorization {

// An owned property-list node, freed with plist_free.
struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Parses the text of an XML property list; null when it is not one. Input larger or nested deeper
// than any list of ours needs, and text holding a NUL byte, are refused before the parser sees
// them, so a damaged file can neither exhaust a stack nor make a string longer than its text.
Plist parseXml(std::string_view xml);

// The same for a property list in either form: binary ("bplist00") or XML.
Plist parse(std::string_view data);

// The XML property list of `node`; nullopt when it cannot be serialized.
std::optional<std::string> toXml(plist_t node);

// Typed members of a dictionary; nullopt when `dict` is not a dictionary, the key is missing or the
// value has another type. A list with any member that is not text is not a list of text.
std::optional<std::string> stringValue(plist_t dict, const char* key);
std::optional<std::vector<std::string>> stringList(plist_t dict, const char* key);
std::optional<int64_t> integerValue(plist_t dict, const char* key);
std::optional<bool> boolValue(plist_t dict, const char* key);

}  // namespace platform::authorization
