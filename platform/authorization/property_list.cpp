#include "platform/authorization/property_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/base/utf8.h"

namespace platform::authorization {
namespace {

// Rules are two or three levels deep and the system's own lists hardly more; anything near these
// bounds is not one of ours.
constexpr int kMaxNesting = 32;
constexpr size_t kMaxBytes = 8u << 20;

// Skips past `end` from `from`; npos when the text stops first.
size_t after(std::string_view xml, size_t from, std::string_view end) {
  size_t at = xml.find(end, from);
  return at == std::string_view::npos ? at : at + end.size();
}

// Counts element nesting as an XML parser sees it: comments, CDATA, processing instructions and
// declarations hold no elements, and a quoted attribute value may hold a '>'.
bool xmlNestingWithin(std::string_view xml, int limit) {
  int depth = 0;
  size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      i = after(xml, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = after(xml, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = after(xml, i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      i = after(xml, i + 2, ">");
    } else {
      size_t j = i + 1;
      char quote = 0;
      for (; j < xml.size(); ++j) {
        if (quote != 0) {
          if (xml[j] == quote) quote = 0;
        } else if (xml[j] == '"' || xml[j] == '\'') {
          quote = xml[j];
        } else if (xml[j] == '>') {
          break;
        }
      }
      if (j >= xml.size()) return true;  // unterminated: the parser refuses it
      if (xml[i + 1] == '/') {
        --depth;
      } else if (xml[j - 1] != '/' && ++depth > limit) {  // <true/>, <dict/> hold nothing
        return false;
      }
      i = j + 1;
    }
    if (i == std::string_view::npos) return true;  // unterminated: the parser refuses it
  }
  return true;
}

// The binary form: objects in a table, containers referring to other objects by index. The graph
// is walked before the parser sees it: nesting (the longest chain of containers from the top
// object) is bounded, and no text object holds a NUL. Anything out of bounds is refused.
class BinaryCheck {
 public:
  explicit BinaryCheck(std::string_view data) : data_(data) {}

  bool within(int limit) {
    if (data_.size() < 8 + 32 || !data_.starts_with("bplist00")) return false;
    size_t trailer = data_.size() - 32;
    offsetSize_ = byteAt(trailer + 6);
    refSize_ = byteAt(trailer + 7);
    uint64_t count = number(trailer + 8, 8);
    uint64_t top = number(trailer + 16, 8);
    table_ = number(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count == 0 || top >= count || table_ < 8 || table_ > trailer) return false;
    if (count > (trailer - table_) / offsetSize_) return false;
    count_ = count;
    height_.assign(count, kUnseen);
    return heightOf(top, limit) <= limit;
  }

 private:
  static constexpr int kUnseen = -1;
  static constexpr int kOpen = -2;
  static constexpr int kBad = 1 << 30;

  struct Frame {
    uint64_t index;
    uint64_t refs;  // where its references start
    uint64_t size;  // how many
    uint64_t next;
    int tallest;
  };

  unsigned byteAt(uint64_t at) const { return static_cast<unsigned char>(data_[at]); }

  uint64_t number(uint64_t at, unsigned size) const {
    uint64_t value = 0;
    for (unsigned k = 0; k < size; ++k) value = value << 8 | byteAt(at + k);
    return value;
  }

  // Where an object starts; nullopt when its table entry points outside the objects.
  std::optional<uint64_t> offsetOf(uint64_t index) const {
    uint64_t at = number(table_ + index * offsetSize_, offsetSize_);
    if (at < 8 || at >= table_) return std::nullopt;
    return at;
  }

  // The element count of an object at `at` and where its content starts.
  bool counted(uint64_t at, uint64_t& size, uint64_t& content) const {
    unsigned low = byteAt(at) & 0x0f;
    content = at + 1;
    if (low != 0x0f) {
      size = low;
      return true;
    }
    if (content >= table_ || (byteAt(content) & 0xf0) != 0x10) return false;
    unsigned width = 1u << (byteAt(content) & 0x0f);
    if (width > 8 || table_ - content - 1 < width) return false;
    size = number(content + 1, width);
    content += 1 + width;
    return true;
  }

  bool fits(uint64_t at, uint64_t size, uint64_t unit) const {
    return at <= table_ && size <= (table_ - at) / unit;
  }

  // Checks a leaf and opens a container; false for anything damaged.
  bool open(uint64_t index, Frame& frame) const {
    auto at = offsetOf(index);
    if (!at) return false;
    unsigned kind = byteAt(*at) >> 4;
    frame = Frame{index, 0, 0, 0, 0};
    // A UID belongs to archives, never to a list of ours, and reads back as something else.
    if (kind == 0x8) return false;
    if (kind != 0x5 && kind != 0x6 && kind != 0x7 && kind != 0xa && kind != 0xc && kind != 0xd) {
      return true;
    }
    uint64_t size = 0;
    uint64_t content = 0;
    if (!counted(*at, size, content)) return false;
    switch (kind) {
      case 0x5:    // ASCII
      case 0x7: {  // UTF-8
        // Text that is not what its marker says would be written out as XML no reader takes.
        if (!fits(content, size, 1)) return false;
        std::string_view text = data_.substr(content, size);
        if (text.find('\0') != std::string_view::npos || !utf8::valid(text)) return false;
        return kind == 0x7 ||
               std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
      }
      case 0x6: {  // UTF-16, whole surrogate pairs only
        if (!fits(content, size, 2)) return false;
        bool highPending = false;
        for (uint64_t k = 0; k < size; ++k) {
          uint64_t unit = number(content + 2 * k, 2);
          bool high = unit >= 0xd800 && unit <= 0xdbff;
          bool low = unit >= 0xdc00 && unit <= 0xdfff;
          if (unit == 0 || low != highPending) return false;
          highPending = high;
        }
        return !highPending;
      }
      default:  // array, set, dictionary (keys, then values)
        if (kind == 0xd && size > UINT64_MAX / 2) return false;
        if (kind == 0xd) size *= 2;
        if (!fits(content, size, refSize_)) return false;
        frame.refs = content;
        frame.size = size;
        return true;
    }
  }

  // The longest chain of containers from `top`, counting `top`; above `limit` once it is known to
  // be deeper, kBad for a loop or a damaged object. Iterative: the stack is bounded by `limit`.
  int heightOf(uint64_t top, int limit) {
    std::vector<Frame> stack;
    Frame first;
    if (!open(top, first)) return kBad;
    height_[top] = kOpen;
    stack.push_back(first);
    int result = 0;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.size) {
        int height = frame.size == 0 && frame.refs == 0 ? 0 : frame.tallest + 1;
        height_[frame.index] = height;
        stack.pop_back();
        if (stack.empty()) {
          result = height;
        } else {
          stack.back().tallest = std::max(stack.back().tallest, height);
        }
        continue;
      }
      uint64_t child = number(frame.refs + frame.next * refSize_, refSize_);
      ++frame.next;
      if (child >= count_) return kBad;
      int known = height_[child];
      if (known == kOpen) return kBad;  // a loop
      if (known >= 0) {
        frame.tallest = std::max(frame.tallest, known);
        if (frame.tallest + static_cast<int>(stack.size()) > limit) return limit + 1;
        continue;
      }
      Frame opened;
      if (!open(child, opened)) return kBad;
      if (opened.refs == 0) {  // a leaf
        height_[child] = 0;
        continue;
      }
      if (static_cast<int>(stack.size()) >= limit) return limit + 1;
      height_[child] = kOpen;
      stack.push_back(opened);
    }
    return result;
  }

  std::string_view data_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t table_ = 0;
  uint64_t count_ = 0;
  std::vector<int> height_;
};

// The parsed tree, walked once more: no deeper than `limit` and every string exactly as long as
// its text (the parser keeps a string's length even where a NUL ends its text).
bool treeSound(plist_t node, int limit) {
  if (limit < 0) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return text != nullptr && std::string_view(text).size() == length;
    }
    case PLIST_ARRAY: {
      uint32_t size = plist_array_get_size(node);
      for (uint32_t i = 0; i < size; ++i) {
        if (!treeSound(plist_array_get_item(node, i), limit - 1)) return false;
      }
      return true;
    }
    case PLIST_DICT: {
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      bool sound = iter != nullptr;
      while (sound) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        free(key);
        if (value == nullptr) break;
        sound = treeSound(value, limit - 1);
      }
      free(iter);
      return sound;
    }
    default:
      return true;
  }
}

Plist checked(plist_t node) {
  Plist owned(node);
  if (node == nullptr || !treeSound(node, kMaxNesting)) return nullptr;
  return owned;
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
  // A copied node keeps its length but not the text past a NUL: never read past the text.
  return text == nullptr ? std::string() : std::string(text, strnlen(text, length));
}

}  // namespace

Plist parseXml(std::string_view xml) {
  if (xml.empty() || xml.size() > kMaxBytes) return nullptr;
  if (xml.find('\0') != std::string_view::npos) return nullptr;
  if (!xmlNestingWithin(xml, kMaxNesting)) return nullptr;
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return checked(node);
}

Plist parse(std::string_view data) {
  if (!data.starts_with("bplist")) return parseXml(data);
  // Written as XML, the containers sit inside <plist> and around a leaf element: two more levels.
  if (data.size() > kMaxBytes || !BinaryCheck(data).within(kMaxNesting - 2)) return nullptr;
  plist_t node = nullptr;
  plist_from_bin(data.data(), static_cast<uint32_t>(data.size()), &node);
  return checked(node);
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
