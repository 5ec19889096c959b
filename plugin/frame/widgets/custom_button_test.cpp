/*
 * Drives a button in a shown window with synthetic mouse events under a manual clock, and reads
 * the outcome from its state, its layers and the recorded actions. Colours are sampled from the
 * presentation values, so a test can look into the middle of a transition. Setters start a colour
 * pass at once but leave the other layer values to the display pass, which is why tests of those
 * values call displayIfNeeded first. The state setter starts neither, so tests that use it follow
 * it with another setter.
 */
#include "plugin/frame/widgets/custom_button.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <cmath>

#include "plugin/frame/widgets/widget_test_support.h"

namespace varovuruz {
namespace {

using testing::expectColorNear;

// The two backgrounds share no channel, so halfway between them is (100, 0, 100) in both
// directions.
const QColor kNormal(200, 0, 0), kActive(0, 0, 200), kText(255, 255, 255), kActiveText(0, 0, 0);

class CustomButtonTest : public testing::ManualTime {
 protected:
  void SetUp() override {
    window.resize(200, 100);
    // The window is the parent and deletes the button, so the fixture holds a plain pointer.
    button = new CustomButton(main, QRectF(50, 30, 100, 40), &window);
    button->setBackgroundColor(kNormal);
    button->setActiveBackgroundColor(kActive);
    button->setTextColor(kText);
    button->setActiveTextColor(kActiveText);
    button->setTitle("OK");
    button->setTarget(&window);
    button->setAction([this](QObject* target, Control& sender) {
      actions.push_back({target, &sender});
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    advance(1);  // settle the first colours
  }
  QColor background(double s) {
    return button->layer().presentationColor(LayerProperty::backgroundColor, at(s));
  }
  QColor title(double s) {
    return button->titleLayer().presentationColor(LayerProperty::foregroundColor, at(s));
  }
  void press(QPoint p = {50, 20}) { QTest::mousePress(button, Qt::LeftButton, {}, p); }
  void release(QPoint p = {50, 20}) { QTest::mouseRelease(button, Qt::LeftButton, {}, p); }
  void drag(QPoint p, Qt::MouseButtons held = Qt::LeftButton) {
    // A move is caused by no button, hence NoButton, while `held` tells which ones are down during
    // it.
    QMouseEvent move(QEvent::MouseMove, p, button->mapToGlobal(p), Qt::NoButton, held,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(button, &move);
  }

  QWidget window;
  CustomButton* button = nullptr;
  std::vector<std::pair<QObject*, Control*>> actions;
};

TEST_F(CustomButtonTest, AClickShowsTheActiveColoursThenTheNormalOnesAndSendsOnce) {
  // Sampling times count from `start`, so it is set to the clock right before the press and again
  // before the release.
  start = clock.now();
  press();
  EXPECT_EQ(button->state(), CustomButton::State::on);
  expectColorNear(background(0.1), QColor(100, 0, 100));  // 0.2 s to the active colours
  expectColorNear(background(0.2), kActive);
  expectColorNear(title(0.2), kActiveText);
  EXPECT_TRUE(actions.empty()) << "nothing is sent on the press";
  advance(0.3);
  start = clock.now();
  release();
  EXPECT_EQ(button->state(), CustomButton::State::off);
  expectColorNear(background(0.05), QColor(100, 0, 100));  // 0.1 s back
  expectColorNear(background(0.1), kNormal);
  expectColorNear(title(0.1), kText);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].first, &window);
  EXPECT_EQ(actions[0].second, button);
}

TEST_F(CustomButtonTest, DraggingOutAbandonsThePressAndComingBackDoesNotResumeIt) {
  // The pointer has to arrive before the press: an enter with the press already open would toggle
  // the state.
  drag({50, 20}, Qt::NoButton);  // the pointer comes over the button
  press();
  EXPECT_EQ(button->state(), CustomButton::State::on);
  drag({150, 20});  // outside the 100 × 40 button
  EXPECT_EQ(button->state(), CustomButton::State::off);
  // The exit closed the press, so this enter changes nothing and the release below sends nothing.
  drag({50, 20});
  EXPECT_EQ(button->state(), CustomButton::State::off);
  release();
  EXPECT_TRUE(actions.empty());
  advance(0.5);
  expectColorNear(background(0.5), kNormal);
}

TEST_F(CustomButtonTest, ThePointerIsNotTrackedWhileTheWindowIsNotActive) {
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  drag({50, 20}, Qt::NoButton);
  press();
  ASSERT_EQ(button->state(), CustomButton::State::on);
  QWidget other;
  other.resize(50, 50);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  // Leaving the button is not heard while another window is in front: the press stays.
  drag({150, 20});
  EXPECT_EQ(button->state(), CustomButton::State::on);
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  drag({50, 20});
  // The press is still open from before the other window came up, so the exit heard now ends it
  // and flips the state.
  drag({150, 20});
  EXPECT_EQ(button->state(), CustomButton::State::off);
}

TEST_F(CustomButtonTest, WithoutATargetAReleaseRecoloursAndSendsNothing) {
  // The release flips the state before it sends, so the colours do not depend on a target.
  button->setTarget(nullptr);
  press();
  release();
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(button->state(), CustomButton::State::off);
  advance(0.2);
  expectColorNear(background(0.2), kNormal);
}

TEST_F(CustomButtonTest, ADisabledButtonIsFaintAndLetsClicksThrough) {
  auto* below = new QPushButton("below", &window);
  // Covers the same area as the button: its y-up frame starts at 30 and is 40 high, so in a window
  // 100 high its top is at 100 - 30 - 40 = 30.
  below->setGeometry(50, 30, 100, 40);
  below->show();
  // A sibling created later lies on top, so the button has to be raised above `below`.
  button->raise();
  int belowClicks = 0;
  QObject::connect(below, &QPushButton::clicked, [&] { ++belowClicks; });
  const QPoint middle(100, 50);  // in the window

  // The click goes to the window rather than the button, so that Qt's own hit testing chooses the
  // receiver; an event sent straight to the button would bypass it.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, middle);
  EXPECT_EQ(actions.size(), 1u);
  EXPECT_EQ(belowClicks, 0);

  button->setEnabled(false);
  EXPECT_DOUBLE_EQ(button->alphaValue(), 0.6);
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, middle);
  EXPECT_EQ(actions.size(), 1u);
  EXPECT_EQ(belowClicks, 1);

  button->setEnabled(true);
  EXPECT_DOUBLE_EQ(button->alphaValue(), 1.0);
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, middle);
  EXPECT_EQ(actions.size(), 2u);
  EXPECT_EQ(belowClicks, 1);
}

TEST_F(CustomButtonTest, ActiveShadowValuesFallBackOnlyAtMinusOne) {
  // The first case falls back to the normal 3 and 0.5, the second shows that 0 counts as a set
  // value, and the third takes over both active values.
  struct Case {
    double activeRadius, activeOpacity, radius, opacity;
  } cases[] = {{-1, -1, 3, 0.5}, {0, 0, 0, 0}, {7, 0.25, 7, 0.25}};
  button->setShadowRadius(3);
  button->setShadowOpacity(0.5);
  button->setState(CustomButton::State::on);
  for (const Case& c : cases) {
    button->setActiveShadowRadius(c.activeRadius);
    button->setActiveShadowOpacity(c.activeOpacity);
    button->displayIfNeeded();
    EXPECT_DOUBLE_EQ(button->layer().shadowRadius(), c.radius) << c.activeRadius;
    EXPECT_DOUBLE_EQ(button->layer().shadowOpacity(), c.opacity) << c.activeOpacity;
  }
  // Back off: the normal values at the next display pass.
  button->setState(CustomButton::State::off);
  // Repeats the stored value only to request a display pass, which setState does not do.
  button->setShadowOpacity(0.5);
  button->displayIfNeeded();
  EXPECT_DOUBLE_EQ(button->layer().shadowRadius(), 3);
  EXPECT_DOUBLE_EQ(button->layer().shadowOpacity(), 0.5);
}

TEST_F(CustomButtonTest, TheActiveShadowColourFallsBackToTheNormalOneOrItsGenerator) {
  button->setShadowColor(Qt::green);
  button->setState(CustomButton::State::on);
  // The colour is invalid already; setting it again starts a colour pass with the state now on.
  button->setActiveShadowColor(QColor());
  advance(0.3);
  expectColorNear(button->layer().presentationColor(LayerProperty::shadowColor, clock.now()),
                  QColor(Qt::green));
  button->setColorGenerator(CustomButton::ColorKey::shadowColor, [] { return QColor(Qt::cyan); });
  // Storing a generator starts no colour pass, so this setter does it and the generator is asked.
  button->setActiveShadowColor(QColor());
  advance(0.3);
  expectColorNear(button->layer().presentationColor(LayerProperty::shadowColor, clock.now()),
                  QColor(Qt::cyan));
  button->setActiveShadowColor(Qt::magenta);
  advance(0.3);
  expectColorNear(button->layer().presentationColor(LayerProperty::shadowColor, clock.now()),
                  QColor(Qt::magenta));
}

TEST_F(CustomButtonTest, AGeneratorTakesThePlaceOfTheStoredColourUntilRemoved) {
  int calls = 0;
  button->setColorGenerator(CustomButton::ColorKey::backgroundColor, [&] {
    ++calls;
    return QColor(Qt::yellow);
  });
  EXPECT_TRUE(button->colorGenerator(CustomButton::ColorKey::backgroundColor));
  button->setTextColor(Qt::white);  // a colour pass
  // One pass asks the generator once. The setter has also requested a display pass, which would
  // ask again, but that has not run yet.
  EXPECT_EQ(calls, 1);
  advance(0.2);
  expectColorNear(background(elapsed()), QColor(Qt::yellow));
  button->setTextColor(Qt::white);
  EXPECT_EQ(calls, 2);
  // A null generator erases the entry, so the next pass uses the stored colour and the count stays
  // at 2.
  button->setColorGenerator(CustomButton::ColorKey::backgroundColor, nullptr);
  EXPECT_FALSE(button->colorGenerator(CustomButton::ColorKey::backgroundColor));
  button->setTextColor(Qt::white);
  EXPECT_EQ(calls, 2);
  advance(0.2);
  expectColorNear(background(elapsed()), kNormal);
}

TEST_F(CustomButtonTest, CornerRadiusAndBorderWaitForTheDisplayPass) {
  // Clears what is pending from the set-up, so the layer holds the default radius 4 and
  // needsDisplay below answers for the two setters alone.
  button->displayIfNeeded();
  button->setCornerRadius(9);
  button->setBorderWidth(2);
  EXPECT_DOUBLE_EQ(button->layer().cornerRadius(), 4);
  EXPECT_TRUE(button->needsDisplay());
  button->displayIfNeeded();
  EXPECT_DOUBLE_EQ(button->layer().cornerRadius(), 9);
  EXPECT_DOUBLE_EQ(button->layer().borderWidth(), 2);
}

TEST_F(CustomButtonTest, CircularButtonsAreRoundAroundTheirCentre) {
  struct Case {
    double radius;
    QPointF center;
    QRectF frame;
    double fontSize;
  } cases[] = {{12, {0, 0}, {-12, -12, 24, 24}, 8}, {20, {50, 50}, {30, 30, 40, 40}, 40.0 / 3}};
  // Radius 20 around (50, 50) gives the origin 50 - 20 = 30, the side 40 and the font size 2 * 20
  // / 3 = 40 / 3.
  for (const Case& c : cases) {
    QWidget parent;
    parent.resize(100, 100);
    CustomButton* b = CustomButton::circularButton(main, "x", c.radius, c.center, &parent);
    EXPECT_EQ(b->frame(), c.frame);
    EXPECT_DOUBLE_EQ(b->cornerRadius(), c.radius);
    ASSERT_TRUE(b->font());
    EXPECT_DOUBLE_EQ(b->font()->size, c.fontSize);
    EXPECT_DOUBLE_EQ(b->titleLayer().fontSize(), c.fontSize);
    EXPECT_EQ(b->title(), "x");
  }
}

TEST_F(CustomButtonTest, TheTitleIsCentredOnWholePixels) {
  CustomButton* b = CustomButton::circularButton(main, "\u2573", 20, {100, 50}, &window);
  b->show();
  // Title and font setters only request a layout, so the title has no final frame until this runs.
  b->layoutIfNeeded();
  const QRectF f = b->titleLayer().frame();
  EXPECT_GT(f.width(), 0);
  EXPECT_EQ(f.x(), std::round(f.x()));
  EXPECT_EQ(f.y(), std::round(f.y()));
  // The bounds are 40 by 40 with the centre at 20, and rounding the origin moves the title by at
  // most half a unit.
  EXPECT_LE(std::abs(f.x() + f.width() / 2 - 20), 0.5);
  EXPECT_LE(std::abs(f.y() + f.height() / 2 - 20), 0.5);
}

TEST_F(CustomButtonTest, ContentsScaleIsTwoUntilTheWindowSaysOtherwise) {
  // A top-level widget that was never shown has no window handle, so the constructor picks 2 and
  // the later call returns early.
  CustomButton loose(main);
  EXPECT_DOUBLE_EQ(loose.titleLayer().contentsScale(), 2);
  loose.viewDidChangeBackingProperties();
  EXPECT_DOUBLE_EQ(loose.titleLayer().contentsScale(), 2) << "not in a window";
  button->viewDidChangeBackingProperties();
  EXPECT_DOUBLE_EQ(button->titleLayer().contentsScale(), window.windowHandle()->devicePixelRatio());
}

}  // namespace
}  // namespace varovuruz
