/*
 * Checks which characters the text helpers replace and how titles escape their marks, comparing
 * whole strings so that any other change shows too.
 */
#include "platform/ui/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::ui {
namespace {

TEST(ShownTextTest, EveryC1ControlIsReplacedAndNothingElse) {
  for (char16_t c = 0x80; c <= 0x9F; ++c) {
    // Text on both sides shows that nothing after the control is cut off.
    const QString text = QStringLiteral("Ay") + QChar(c) + QStringLiteral("şe");
    EXPECT_EQ(shownText(text), QStringLiteral("Ay\uFFFDşe")) << std::hex << int(c);
  }
  // Their neighbours, the text around them and characters beyond the basic plane stay.
  const QString kept = QStringLiteral("\u007F\u00A0İğüş & [*] <b>\U0001F600</b>\n\t");
  EXPECT_EQ(shownText(kept), kept);
}

TEST(ShownTextTest, Utf8IsReadAsWritten) {
  // C2 9C is U+009C in UTF-8, and the space after it ends the hex escape.
  EXPECT_EQ(shownText(std::string("Ayşegül\xC2\x9C Karaosmanoğlu")),
            QStringLiteral("Ayşegül\uFFFD Karaosmanoğlu"));
  EXPECT_EQ(shownText(std::string_view("Tom & Jerry")), QStringLiteral("Tom & Jerry"));
}

TEST(ShownTextTest, TitlesKeepTheirMarksAsWritten) {
  const struct {
    QString given, button, window;
  } cases[] = {
      {"Tom & Jerry", "Tom && Jerry", "Tom & Jerry"},
      {"&&x&", "&&&&x&&", "&&x&"},
      {"Draft [*]", "Draft [*]", "Draft [*][*]"},
      {"[*][*]", "[*][*]", "[*][*][*][*]"},
      {QStringLiteral("A\u009C&B[*]"), QStringLiteral("A\uFFFD&&B[*]"),
       QStringLiteral("A\uFFFD&B[*][*]")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buttonTitle(c.given), c.button) << c.given.toStdString();
    EXPECT_EQ(titleShown(c.button), shownText(c.given)) << c.given.toStdString();
    EXPECT_EQ(windowTitle(c.given), c.window) << c.given.toStdString();
  }
}

}  // namespace
}  // namespace platform::ui
