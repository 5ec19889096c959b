#include "platform/authorization/property_list.h"

#include <limits>

namespace platform::authorization {
namespace {

// Rules are two or three levels deep; anything near this is not a rule.
constexpr int kMaxNesting = 32;

// Counts element nesting in the raw text. Comments or CDATA holding tags can only make the count
// larger, so the check errs on the side of refusing.
bool nestingWithin(std::string_view xml, int limit) {
  int depth = 0;
  for (size_t i = 0; i < xml.size(); ++i) {
    if (xml[i] != '<' || i + 1 >= xml.size()) continue;
    char next = xml[i + 1];
    if (next == '/') {
      --depth;
      continue;
    }
    if (next == '?' || next == '!') continue;
    size_t close = xml.find('>', i + 1);
    if (close == std::string_view::npos) return true;  // unterminated: the parser refuses it
    if (xml[close - 1] == '/') continue;               // <true/>, <dict/>
    if (++depth > limit) return false;
  }
  return true;
}

plist_t member(plist_t dict, const char* key, plist_type type) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  plist_t value = plist_dict_get_item(dict, key);
  if (value == nullptr || plist_get_node_type(value) != type) return nullptr;
  return value;
}

std::string stringOf(plist_t node) {
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text == nullptr ? std::string() : std::string(text, length);
}

}  // namespace

Plist parseXml(std::string_view xml) {
  if (xml.empty() || xml.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  if (!nestingWithin(xml, kMaxNesting)) return nullptr;
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return Plist(node);
}

std::optional<std::string> toXml(plist_t node) {
  if (node == nullptr) return std::nullopt;
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  if (xml == nullptr) return std::nullopt;
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

std::optional<std::string> stringValue(plist_t dict, const char* key) {
  plist_t value = member(dict, key, PLIST_STRING);
  if (value == nullptr) return std::nullopt;
  return stringOf(value);
}

std::optional<std::vector<std::string>> stringList(plist_t dict, const char* key) {
  plist_t list = member(dict, key, PLIST_ARRAY);
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> out;
  uint32_t size = plist_array_get_size(list);
  for (uint32_t i = 0; i < size; ++i) {
    plist_t item = plist_array_get_item(list, i);
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    out.push_back(stringOf(item));
  }
  return out;
}

std::optional<int64_t> integerValue(plist_t dict, const char* key) {
  plist_t value = member(dict, key, PLIST_UINT);
  if (value == nullptr) return std::nullopt;
  uint64_t raw = 0;
  plist_get_uint_val(value, &raw);
  // Negative integers are kept in two's complement.
  return static_cast<int64_t>(raw);
}

std::optional<bool> boolValue(plist_t dict, const char* key) {
  plist_t value = member(dict, key, PLIST_BOOLEAN);
  if (value == nullptr) return std::nullopt;
  uint8_t raw = 0;
  plist_get_bool_val(value, &raw);
  return raw != 0;
}

}  // namespace platform::authorization
