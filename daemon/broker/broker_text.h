#pragma once

// Text helpers shared by the broker's files.

#include <string_view>

namespace zuzudaz::broker_text {

// Names compared the way the service and the local directory treat them: Unicode case folding,
// independent of the locale.
bool equalIgnoringCase(std::string_view a, std::string_view b);
// The same comparison as an order (negative, zero, positive): capitals do not sort ahead of small
// letters, so a < B < c.
int compareIgnoringCase(std::string_view a, std::string_view b);

// The text without the white space and line breaks (Unicode White_Space) at either end.
std::string_view trimmed(std::string_view text);

}  // namespace zuzudaz::broker_text
