#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

using Json = nlohmann::json;

// Parses text into a JSON value; nullopt on any syntax error. Never throws.
std::optional<Json> parse(std::string_view text);
// Parses and requires an object.
std::optional<Json> parseObject(std::string_view text);
// Serialises; invalid UTF-8 in strings is replaced with U+FFFD instead of throwing.
std::string dump(const Json& value, int indent = -1);

// Strict readers: each returns nullopt unless `object` is an object holding `key` with exactly that
// type. A boolean is never a number and a number is never a boolean or text.
std::optional<std::string> getString(const Json& object, std::string_view key);
std::optional<bool> getBool(const Json& object, std::string_view key);
std::optional<int64_t> getInt(const Json& object, std::string_view key);
std::optional<double> getNumber(const Json& object, std::string_view key);
const Json* getObject(const Json& object, std::string_view key);
const Json* getArray(const Json& object, std::string_view key);
bool has(const Json& object, std::string_view key);

}  // namespace platform::json
