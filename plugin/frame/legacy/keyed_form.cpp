/*
 * Reads typed members out of one JSON object and remembers the first thing that was wrong. Each
 * read looks up the key, checks the JSON type before converting, and writes its output only on
 * success. Errors all pass through fail, so a record can read its members in a row and check once
 * at the end.
 */
#include "plugin/frame/legacy/keyed_form.h"

#include <limits>
#include <utility>

namespace varovuruz {

// The form is held by reference and must outlive the reader. A form that is not an object is
// recorded as the error here, and later reads then do nothing.
KeyedReader::KeyedReader(const KeyedForm& object, std::string path)
    : object_(object), path_(std::move(path)) {
  if (!object_.is_object())
    fail((path_.empty() ? std::string("record") : path_) + ": not an object");
}

const KeyedForm* KeyedReader::member(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string KeyedReader::pathOf(std::string_view key) const {
  // Key "id" under path "user" becomes "user.id"; with an empty path it stays "id".
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void KeyedReader::fail(std::string error) {
  if (error_.empty()) error_ = std::move(error);
}

void KeyedReader::wrongType(std::string_view key, std::string_view expected) {
  fail(pathOf(key) + ": expected " + std::string(expected));
}

void KeyedReader::optional(std::string_view key, std::optional<std::string>& out) {
  const KeyedForm* value = member(key);
  if (value == nullptr) return;
  if (!value->is_string()) return wrongType(key, "a text");
  out = value->get<std::string>();
}

void KeyedReader::optional(std::string_view key, std::optional<bool>& out) {
  const KeyedForm* value = member(key);
  if (value == nullptr) return;
  if (!value->is_boolean()) return wrongType(key, "a boolean");
  out = value->get<bool>();
}

void KeyedReader::optional(std::string_view key, std::optional<int64_t>& out) {
  const KeyedForm* value = member(key);
  if (value == nullptr) return;
  // The library stores large positive numbers as unsigned, and 9223372036854775808 would turn
  // negative as int64_t, so it is refused. A number such as 1.0 is a float and is refused too.
  const bool fits = value->is_number_integer() &&
                    !(value->is_number_unsigned() &&
                      value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
  if (!fits) return wrongType(key, "an integer");
  out = value->get<int64_t>();
}

void KeyedReader::optional(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const KeyedForm* value = member(key);
  if (value == nullptr) return;
  if (!value->is_array()) return wrongType(key, "a list of texts");
  // Collected aside so that a wrong item leaves the output untouched.
  std::vector<std::string> texts;
  for (const KeyedForm& item : *value) {
    if (!item.is_string()) return wrongType(key, "a list of texts");
    texts.push_back(item.get<std::string>());
  }
  out = std::move(texts);
}

void KeyedReader::required(std::string_view key, std::string& out) {
  if (!object_.is_object()) return;
  // Looks the key up without member(), so that a null is reported as a wrong type and not as
  // missing.
  auto it = object_.find(key);
  if (it == object_.end()) return fail(pathOf(key) + ": missing");
  if (!it->is_string()) return wrongType(key, "a text");
  out = it->get<std::string>();
}

}  // namespace varovuruz
