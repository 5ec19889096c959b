/*
 * Wraps nlohmann::json so that malformed text, missing keys and values of the wrong type come back
 * as nullopt or nullptr instead of exceptions. Text enters through parse, which parseObject
 * narrows to objects; the readers then look a key up through member and check the stored type
 * before converting. getObject and getArray return pointers into the caller's document, so these
 * last only while that document is alive and unchanged.
 */
#include "platform/base/json.h"

namespace platform::json {

std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parseObject(std::string_view text) {
  auto value = parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

// A key that holds JSON null still yields a pointer, so has() is true for it while the typed
// readers return nullopt.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

}  // namespace

bool has(const Json& object, std::string_view key) { return member(object, key) != nullptr; }

std::optional<std::string> getString(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> getBool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> getInt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) {
    // Unsigned values count as integers too, and converting one above INT64_MAX would wrap:
    // 18446744073709551615 would come out as -1.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return v->get<int64_t>();
  }
  return std::nullopt;
}

std::optional<double> getNumber(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // Integers pass as well, so 7 reads as 7.0; beyond 2^53 the double may be rounded.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

const Json* getObject(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* getArray(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace platform::json
