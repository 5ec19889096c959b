/*
 * Tests the widgets by writing properties and reading back state and grabbed pixels, and the font
 * faces by name, family, size and weight. The painted widgets sit on a dark window, so a pixel
 * tells whether the widget covered that spot. Table tests build a fresh widget for each row and
 * write a single property, which shows that one write applies the stored defaults of the others
 * too. Mouse and paint-count tests first wait until the window is exposed.
 */
#include "plugin/frame/widgets/designable_views.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QPalette>
#include <QTest>
#include <functional>

#include "plugin/frame/widgets/widget_test_support.h"

namespace varovuruz {
namespace {

using testing::saveScreenshot;

// Gives each test its own dark grey window of 200 x 120. Widgets made with new and parented to it
// are deleted with it, unless the test deletes them first.
class Backdrop : public ::testing::Test {
 protected:
  void SetUp() override {
    window.setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(40, 40, 40));
    window.setPalette(palette);
    window.resize(200, 120);
  }
  QWidget window;
};

using CustomViewTest = Backdrop;

// The middle is white unless BGColor is written, since the other rows still paint the default
// background. The green border colour has no effect there, with the border width at 0.
TEST_F(CustomViewTest, ThePlainViewTakesItsLookFromTheFirstWrite) {
  struct Case {
    const char* property;
    QVariant value;
    QColor middle;
  } cases[] = {
      {"BGColor", QColor(Qt::red), Qt::red},
      {"cornerRadiusValue", 10.0, Qt::white},
      {"BorderColor", QColor(Qt::green), Qt::white},
      {"BorderWidth", 1.0, Qt::white},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    auto* view = new CustomView(&window);
    view->setGeometry(20, 20, 100, 60);
    view->show();
    window.show();
    EXPECT_FALSE(view->hasLayer());
    // The view covers (20, 20) to (120, 80), so (70, 50) is its centre; before any write the
    // window shows through.
    EXPECT_EQ(window.grab().toImage().pixelColor(70, 50), QColor(40, 40, 40)) << "plain";
    // setProperty() returns true only for a declared property; a misspelt name would become a
    // dynamic property and return false.
    ASSERT_TRUE(view->setProperty(c.property, c.value));
    EXPECT_TRUE(view->hasLayer());
    EXPECT_EQ(window.grab().toImage().pixelColor(70, 50), c.middle);
    // Clears the window so that the next row's first grab sees the bare backdrop.
    delete view;
  }
}

TEST_F(CustomViewTest, ABorderOfOneShowsAWhiteSquareWithAClearEdge) {
  auto* view = new CustomView(&window);
  view->setGeometry(20, 20, 100, 60);
  // The default border colour is transparent, so the stroke is skipped and the white fill reaches
  // the widget's edge.
  view->setBorderWidth(1);
  window.show();
  const QImage image = saveScreenshot(window, "custom_view_border_1");
  EXPECT_EQ(image.pixelColor(70, 50), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(21, 21), QColor(Qt::white)) << "no rounding";
  EXPECT_EQ(image.pixelColor(20, 50), QColor(Qt::white)) << "the clear border shows the white";
}

// Counts the paint events that reach the view, then paints as usual.
class CountingView : public CustomView {
 public:
  using CustomView::CustomView;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* e) override {
    ++paints;
    CustomView::paintEvent(e);
  }
};

TEST_F(CustomViewTest, AWriteBeforeTheWindowIsKeptAndRepeatedWritesPaintOnce) {
  auto* view = new CountingView(&window);
  view->setGeometry(20, 20, 100, 60);
  view->setBGColor(Qt::blue);  // no window yet
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.grab().toImage().pixelColor(70, 50), QColor(Qt::blue));
  // Delivers paints still pending from the show and the grab, so that they don't count below.
  QCoreApplication::processEvents();
  view->paints = 0;
  view->setBGColor(Qt::blue);
  view->setBGColor(Qt::blue);
  view->setCornerRadiusValue(4);
  QCoreApplication::processEvents();
  // The three writes only request updates, which Qt merges until the event loop runs. The check
  // sets an upper limit, so no paint at all also passes.
  EXPECT_LE(view->paints, 1);
}

TEST_F(CustomViewTest, ClicksStopAtTheView) {
  auto* behind = new QPushButton("behind", &window);
  behind->setGeometry(20, 20, 100, 60);
  // Created after the button, so it stacks above it at the same geometry.
  auto* view = new CustomView(&window);
  view->setGeometry(20, 20, 100, 60);
  int clicks = 0;
  QObject::connect(behind, &QPushButton::clicked, [&] { ++clicks; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Sent to the window handle, not to a widget, so Qt itself picks the widget under the point.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(70, 50));
  EXPECT_EQ(clicks, 0);
  view->hide();
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(70, 50));
  EXPECT_EQ(clicks, 1) << "the button is reachable without the view";
}

TEST(CustomViewExTest, HidesItsSubviewsWhenAskedAndLaterOnesStayVisible) {
  CustomViewEx group;
  std::vector<QWidget*> subviews;
  for (int i = 0; i < 3; ++i) subviews.push_back(new QWidget(&group));
  group.hideAllControls();
  group.show();
  for (QWidget* w : subviews) EXPECT_FALSE(w->isVisible());
  auto* later = new QWidget(&group);
  // Needs its own show(), as a child added to a visible parent starts hidden.
  later->show();
  EXPECT_TRUE(later->isVisible());
  group.hideAllControls();
  EXPECT_FALSE(later->isVisible());
}

TEST(NoLoWindowTest, ABorderlessWindowCanTakeFocusAndIsAlwaysBuffered) {
  // Asks for a nonretained backing and a deferred window, to prove that both arguments are
  // ignored.
  NoLoWindow window(QRectF(10, 10, 200, 100), NoLoWindow::borderless,
                    NoLoWindow::Backing::nonretained, true);
  EXPECT_TRUE(window.canBecomeKey());
  EXPECT_TRUE(window.canBecomeMain());
  EXPECT_EQ(window.backing(), NoLoWindow::Backing::buffered);
  EXPECT_FALSE(window.isDeferred());
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_NE(window.focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(window.size(), QSize(200, 100));
  // The mask is 1 | 2 = 3, which differs from borderless (0), so the window keeps its normal
  // frame.
  NoLoWindow titled(QRectF(0, 0, 50, 50), NoLoWindow::titled | NoLoWindow::closable,
                    NoLoWindow::Backing::buffered, false);
  EXPECT_FALSE(titled.windowFlags() & Qt::FramelessWindowHint);
}

using CustomNSButtonTest = Backdrop;

TEST_F(CustomNSButtonTest, EachPropertyWriteAppliesTheWholeLook) {
  struct Case {
    const char* property;
    QVariant value;
    int pixelSize;
    QColor middle;
  } cases[] = {
      {"textFontSize", 18.0, 18, Qt::blue},
      {"cornerRadiusValue", 5.0, 14, Qt::blue},
      {"textIsSemiBold", true, 14, Qt::blue},
      {"BGColor", QColor(Qt::darkGreen), 14, Qt::darkGreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    auto* button = new CustomNSButton(&window);
    button->setText("Approve");
    button->setGeometry(10, 10, 180, 100);
    button->show();
    window.show();
    EXPECT_FALSE(button->hasLayer());
    ASSERT_TRUE(button->setProperty(c.property, c.value));
    EXPECT_TRUE(button->hasLayer());
    EXPECT_TRUE(button->isFlat());
    EXPECT_EQ(button->text(), "Approve");
    EXPECT_EQ(button->font().pixelSize(), c.pixelSize);
    // Stays regular in the textIsSemiBold row too, as the flag does not reach the font.
    EXPECT_EQ(button->font().weight(), QFont::Normal);
    const QImage image = window.grab().toImage();
    // In the button this is (5, 90), about 18 from the corner's centre at (20, 80) and so inside
    // the radius of 20.
    EXPECT_EQ(image.pixelColor(15, 100), c.middle);  // left edge, under the title's line
    delete button;
  }
}

TEST_F(CustomNSButtonTest, ABlueRoundedButtonWithAnEighteenPixelTitle) {
  auto* button = new CustomNSButton(&window);
  button->setText("Approve");
  button->setGeometry(10, 10, 180, 100);
  button->setTextFontSize(18);
  window.show();
  const QImage image = saveScreenshot(window, "custom_ns_button");
  // In the button this is (1, 1), about 26 from the corner's centre at (20, 20), so the backdrop
  // shows.
  EXPECT_EQ(image.pixelColor(11, 11), QColor(40, 40, 40)) << "corner radius 20";
  EXPECT_EQ(image.pixelColor(30, 60), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(10, 60), QColor(Qt::blue)) << "no border";
}

TEST(CustomTextFieldTest, EachPropertyWriteSetsTheSystemFontSize) {
  struct Case {
    const char* property;
    QVariant value;
    int pixelSize;
  } cases[] = {
      {"textFontSize", 18.0, 18}, {"textIsSemiBold", true, 14}, {"textIsMedium", true, 14}};
  for (const Case& c : cases) {
    CustomTextField field;
    // Switched off first, so that the frame check below can pass only if the write turned it on.
    field.setFrame(false);
    ASSERT_TRUE(field.setProperty(c.property, c.value));
    EXPECT_EQ(field.font().pixelSize(), c.pixelSize) << c.property;
    EXPECT_EQ(field.font().weight(), QFont::Normal) << c.property;
    EXPECT_TRUE(field.hasFrame()) << c.property;
  }
}

TEST(AppFontTest, RawValuesMatchExactly) {
  const std::pair<AppFont, const char*> table[] = {
      {AppFont::Inter_Regular, "Inter-Regular"},
      {AppFont::Inter_Bold, "Inter-Bold"},
      {AppFont::Inter_SemiBold, "Inter-SemiBold"},
      {AppFont::Inter_Medium, "Inter-Medium"},
      {AppFont::RedHatDisplay_Regular, "RedHatDisplay-Regular"},
      {AppFont::RedHatDisplay_Medium, "RedHatDisplay-Medium"},
      {AppFont::RedHatDisplay_Bold, "RedHatDisplay-Bold"},
      {AppFont::RedHatText_Regular, "RedHatText-Regular"},
      {AppFont::RedHatText_Medium, "RedHatText-Medium"},
      {AppFont::RedHatText_Bold, "RedHatText-Bold"},
  };
  for (const auto& [font, name] : table) {
    EXPECT_EQ(rawValue(font), name);
    EXPECT_EQ(appFontFromRawValue(name), font);
    // The hash must agree with that of the name, since it is computed from rawValue().
    EXPECT_EQ(std::hash<AppFont>()(font), std::hash<std::string_view>()(name));
  }
  // Case, a trailing space and an empty name each prevent a match.
  EXPECT_EQ(appFontFromRawValue("inter-bold"), std::nullopt);
  EXPECT_EQ(appFontFromRawValue("Inter-Bold "), std::nullopt);
  EXPECT_EQ(appFontFromRawValue(""), std::nullopt);
}

TEST(AppFontTest, InstalledFacesAreUsedAndMissingOnesFallBackAtTheSameSize) {
  const QFont inter = fontOf(AppFont::Inter_Bold, 17);
  // QFontInfo reports the family actually matched, not the one asked for, so this needs Inter on
  // the test machine.
  EXPECT_EQ(QFontInfo(inter).family(), "Inter") << "the setup script installs Inter";
  EXPECT_EQ(inter.pixelSize(), 17);
  EXPECT_EQ(inter.weight(), QFont::Bold);
  const QFont missing = fontOf(AppFont::RedHatText_Regular, 13);
  // Relies on Red Hat Text being absent from the test machine; with it installed, the matched
  // family would differ from the default.
  EXPECT_EQ(QFontInfo(missing).family(), QFontInfo(QFont()).family());
  EXPECT_EQ(missing.pixelSize(), 13);
}

}  // namespace
}  // namespace varovuruz
