#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varovuruz {

using KeyedForm = nlohmann::json;
// Written forms keep their keys in the order the record declares them.
using OrderedKeyedForm = nlohmann::ordered_json;

// A record read from its keyed form, or the key path and what was wrong with it.
template <class T>
struct Decoded {
  std::optional<T> value;
  std::string error;
};

// Reads the members of one keyed form. The first wrong member is kept as the error and stops
// nothing; callers check ok() once at the end.
class KeyedReader {
 public:
  KeyedReader(const KeyedForm& object, std::string path);

  // A missing key or a null leaves `out` absent; a value of another type is an error.
  void optional(std::string_view key, std::optional<std::string>& out);
  void optional(std::string_view key, std::optional<bool>& out);
  void optional(std::string_view key, std::optional<int64_t>& out);
  void optional(std::string_view key, std::optional<std::vector<std::string>>& out);
  template <class Record>
  void optionalRecord(std::string_view key, std::optional<Record>& out) {
    const KeyedForm* value = member(key);
    if (value == nullptr) return;
    Decoded<Record> decoded = Record::decode(*value, pathOf(key));
    if (decoded.value) {
      out = std::move(decoded.value);
    } else {
      fail(decoded.error);
    }
  }

  // A missing key, a null or a value that is not a text is an error.
  void required(std::string_view key, std::string& out);
  template <class Record>
  void requiredRecord(std::string_view key, Record& out) {
    const KeyedForm* value = member(key);
    if (value == nullptr) {
      fail(pathOf(key) + ": missing");
      return;
    }
    Decoded<Record> decoded = Record::decode(*value, pathOf(key));
    if (decoded.value) {
      out = std::move(*decoded.value);
    } else {
      fail(decoded.error);
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // What every decode does with its reader at the end.
  template <class T>
  Decoded<T> result(T&& value) const {
    if (!ok()) return {std::nullopt, error_};
    return {std::forward<T>(value), {}};
  }

 private:
  // The member under `key` unless it is missing or null.
  const KeyedForm* member(std::string_view key) const;
  std::string pathOf(std::string_view key) const;
  void fail(std::string error);
  void wrongType(std::string_view key, std::string_view expected);

  const KeyedForm& object_;
  std::string path_;
  std::string error_;
};

}  // namespace varovuruz
