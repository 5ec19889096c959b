#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A system root of its own under /tmp, made once per process and set for every system path.
const std::string& systemRoot();

// Writes `content` to root + `absolutePath` (directories made as needed), owned by the caller.
void writeFile(const std::string& absolutePath, std::string_view content, unsigned mode);

// Stops the run: a rule the parser must keep was broken.
[[noreturn]] void broken(const char* what);

}  // namespace fuzz
