#pragma once

// Text from outside (a person's name, an account, a service's message) as the windows show it:
// as written, whatever it holds.

#include <QString>
#include <string_view>

namespace platform::ui {

// Each C1 control character (U+0080 to U+009F) becomes U+FFFD. Qt reads U+009C as the separator
// of a text's length variants and draws only what stands before it; the others have no glyph.
QString shownText(QString text);
QString shownText(std::string_view utf8);

// The same as a button's title: "&" stands for itself rather than marking a keyboard mnemonic.
QString buttonTitle(QString text);
// What a button given buttonTitle(text) shows: its "&"s as written.
QString titleShown(QString buttonText);
// The same as a window's title: "[*]" stands for itself rather than for the modified mark.
QString windowTitle(QString text);

}  // namespace platform::ui
