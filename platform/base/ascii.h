#pragma once

// Letter case of protocol text (header names, schemes, words of settings), where only the ASCII
// letters count. Text that people read goes through platform/text instead.

#include <string>
#include <string_view>

namespace platform::ascii {

std::string lower(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix);

}  // namespace platform::ascii
