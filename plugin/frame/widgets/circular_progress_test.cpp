/*
 * Drives a ring through its setters, through pointer events and through a Progress object, then
 * inspects its parts. The fixture finishes the first display pass before each test, so colour
 * fades from start-up do not mix with what is measured. Time moves by advance(), which also gives
 * posted work its turn; arc() reads the shown stroke end at a chosen moment. Work from a Progress
 * object needs the main thread's queue to run before it can be seen, so those tests call
 * runPosted() or runUntil() between the change and the check.
 */
#include "plugin/frame/widgets/circular_progress.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QMouseEvent>
#include <QTest>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "plugin/frame/widgets/widget_test_support.h"

namespace varovuruz {
namespace {

using testing::expectColorNear;

class CircularProgressTest : public testing::ManualTime {
 protected:
  void SetUp() override {
    window.resize(100, 100);
    ring = new CircularProgress(main, 100, &window);
    window.show();
    // The first display pass gives the parts their colours.
    EXPECT_TRUE(ring->needsDisplay());
    ring->displayIfNeeded();
    // Longer than the 0.2 s recolouring, so the parts have settled in their colours; start is then
    // moved here so that times count from a resting ring.
    advance(0.3);
    start = clock.now();
  }
  QString label() const { return ring->progressLabel().string(); }
  bool labelShown() const { return !ring->progressLabel().isHidden(); }
  double arc(double s) const {
    return ring->progressCircle().presentationNumber(LayerProperty::strokeEnd, at(s));
  }
  void moveTo(QPointF p) {
    QMouseEvent move(QEvent::MouseMove, p, ring->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(ring, &move);
  }
  // The person points at the ring of the window in front.
  void hoverCancelButton() {
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    moveTo({50, 50});
  }
  // For a ring of 100 the button covers 10 to 90 on both axes, so (2, 2) is inside the ring but
  // outside the tracked region.
  void leaveCancelButton() { moveTo({2, 2}); }

  QWidget window;
  CircularProgress* ring = nullptr;
};

// The radius is 0.8 of half the smaller side and the font 0.2 of that side: 60 x 120 gives 0.8 *
// 30 = 24 and 12. The cancel button is the square around the circle, here from (6, 36) with sides
// of 48. The wide and the tall case catch a mix-up of the two sides.
TEST_F(CircularProgressTest, PartsFollowTheBoundsAtCreation) {
  struct Case {
    QSizeF size;
    double radius;
    QPointF center;
    double fontSize, labelWidth;
  } cases[] = {{{100, 100}, 40, {50, 50}, 20, 100},
               {{200, 100}, 40, {100, 50}, 20, 200},
               {{60, 120}, 24, {30, 60}, 12, 60}};
  for (const Case& c : cases) {
    QWidget parent;
    parent.resize(300, 300);
    CircularProgress r(main, QRectF(QPointF(0, 0), c.size), &parent);
    EXPECT_DOUBLE_EQ(r.radius(), c.radius);
    EXPECT_EQ(r.indeterminateCircle().position(), c.center);
    EXPECT_EQ(r.progressLabel().position(), c.center);
    EXPECT_DOUBLE_EQ(r.progressLabel().fontSize(), c.fontSize);
    EXPECT_DOUBLE_EQ(r.progressLabel().bounds().width(), c.labelWidth);
    EXPECT_EQ(r.progressLabel().string(), "0%");
    EXPECT_FALSE(r.progressLabel().isHidden());
    EXPECT_DOUBLE_EQ(r.progressCircle().strokeEnd(), 0);
    EXPECT_TRUE(r.indeterminateCircle().isHidden());
    EXPECT_FALSE(r.progressCircle().isHidden());
    EXPECT_TRUE(r.cancelButton().isHidden());
    EXPECT_TRUE(r.successView().hiddenFlag());
    EXPECT_EQ(r.cancelButton().frame(),
              QRectF(c.center.x() - c.radius, c.center.y() - c.radius, 2 * c.radius, 2 * c.radius));
    EXPECT_EQ(r.cancelButton().title(), QString(QChar(0x2573)));
  }
}

// Covers cutting instead of rounding (0.426 gives "42%"), clamping at both ends and the value that
// is no number, which is stored as 0. Positive infinity clamps to 1 and so finishes the ring; its
// label is then empty because the check mark replaces the text.
TEST_F(CircularProgressTest, ProgressWritesSetTheLabelAndMoveTheArc) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value, stored;
    QString label;
    bool finished;
  } cases[] = {{0.426, 0.426, "42%", false},
               {0.9999, 0.9999, "99%", false},
               {-0.3, 0, "0%", false},
               {nan, 0, "0%", false},
               {inf, 1, "", true},
               {-inf, 0, "0%", false},
               {1.7, 1, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Every case starts from an empty arc and a hidden check mark, whatever the case before it
    // left behind.
    ring->resetProgress();
    start = clock.now();
    ring->setProgress(c.value);
    EXPECT_DOUBLE_EQ(ring->progress(), c.stored);
    EXPECT_EQ(label(), c.label);
    EXPECT_EQ(ring->isFinished(), c.finished);
    EXPECT_EQ(ring->successView().hiddenFlag(), !c.finished);
    EXPECT_TRUE(ring->cancelButton().isHidden());
    EXPECT_DOUBLE_EQ(arc(0), 0) << "the arc moves on the main thread's next turn";
    // Gives the posted animation block its turn without moving the clock, so the arc starts at
    // time 0.
    advance(0);
    // Half-way through the 0.5 s movement the arc has covered easeOut(0.5) of the distance to the
    // stored value.
    EXPECT_NEAR(arc(0.25), c.stored * TimingFunction::easeOut()(0.5), 1e-6);
    EXPECT_NEAR(arc(0.5), c.stored, 1e-9);
    // Lets the arc's animation end before the next case resets the ring.
    advance(0.6);
  }
}

TEST_F(CircularProgressTest, WithoutTheCheckMarkAFullRingKeepsItsPercent) {
  ring->setShowCheckmarkAtHundredPercent(false);
  ring->setProgress(1);
  EXPECT_TRUE(ring->isFinished());
  // With the check mark off, setFinished leaves the text that setProgress wrote just before.
  EXPECT_EQ(label(), "100%");
  EXPECT_TRUE(labelShown());
  EXPECT_TRUE(ring->successView().hiddenFlag());
}

TEST_F(CircularProgressTest, TheCheckMarkDrawsItselfWhenTheRingFinishes) {
  ring->setProgress(1);
  const ShapeLayer& mark = ring->successView().shapeLayer();
  EXPECT_NE(mark.animation(CheckmarkView::kAnimationKey), nullptr);
  EXPECT_NEAR(mark.presentationNumber(LayerProperty::strokeEnd, at(0.25)),
              TimingFunction::easeOut()(0.5), 1e-9);
  advance(0.6);
  EXPECT_EQ(mark.animation(CheckmarkView::kAnimationKey), nullptr);
  EXPECT_DOUBLE_EQ(mark.presentationNumber(LayerProperty::strokeEnd, clock.now()), 1);
}

TEST_F(CircularProgressTest, IndeterminateHidesTheLabelOnlyAtZero) {
  // At progress 0 with the cancel button hidden there is no percentage to show. Once 0.3 is stored
  // the label appears, and a repeated switch to indeterminate keeps it.
  ring->setIndeterminate(true);
  EXPECT_FALSE(labelShown());
  EXPECT_TRUE(ring->progressCircle().isHidden());
  EXPECT_FALSE(ring->indeterminateCircle().isHidden());
  ring->setProgress(0.3);
  EXPECT_TRUE(labelShown());
  EXPECT_EQ(label(), "30%");
  ring->setIndeterminate(true);
  EXPECT_TRUE(labelShown());
}

TEST_F(CircularProgressTest, FinishingACancelledRingShowsTheArcAndNoCheckMark) {
  ring->setCancellable(true);
  ring->setProgress(0.4);
  ring->setIndeterminate(true);
  ring->cancelProgress();
  // Cancelling has just made the ring determinate, so it is set back to indeterminate to show that
  // setFinished ends that state even on a cancelled ring.
  ring->setIndeterminate(true);
  ring->setFinished(true);
  EXPECT_FALSE(ring->isIndeterminate());
  EXPECT_FALSE(ring->progressCircle().isHidden());
  EXPECT_TRUE(ring->indeterminateCircle().isHidden());
  EXPECT_TRUE(ring->successView().hiddenFlag());
  // setFinished returns before clearing the text, so the percentage reached before the cancel
  // remains.
  EXPECT_EQ(label(), "40%");
}

TEST_F(CircularProgressTest, CancellingDependsOnCancellabilityAndTheLook) {
  // Full saturation and brightness make the default look easy to work out: 1 - 0.4 = 0.6 and 1 -
  // 0.2 = 0.8. The cases also show that the callback does not need the look to be enabled and that
  // a handler's colour comes without dimming.
  const QColor base = QColor::fromHsvF(0.6f, 1, 1);
  struct Case {
    const char* name;
    bool cancellable, visualize, handler;
    int calls;
    QColor color;
    double alpha;
  } cases[] = {
      {"not cancellable", false, true, false, 0, base, 1},
      {"dimmed", true, true, false, 1, QColor::fromHsvF(0.6f, 0.6f, 0.8f), 0.7},
      {"not visualized", true, false, false, 1, base, 1},
      {"handler", true, true, true, 1, QColor(Qt::gray), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each case, before the window, so Qt takes it out of the window's
    // children and nothing is deleted twice.
    CircularProgress r(main, 100, &window);
    r.setColor(base);
    r.setCancellable(c.cancellable);
    r.visualizeCancelledState = c.visualize;
    if (c.handler) r.cancelledStateColorHandler = [](const QColor&) { return QColor(Qt::gray); };
    int calls = 0;
    r.onCancelled = [&] { ++calls; };
    r.cancelProgress();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.isCancelled(), c.calls == 1);
    expectColorNear(r.color(), c.color);
    EXPECT_DOUBLE_EQ(r.alphaValue(), c.alpha);
    // The recolour pass paints the parts in the shown colour.
    r.displayIfNeeded();
    // Past the 0.2 s fade, so the shown colour is the final one.
    advance(0.3);
    expectColorNear(r.progressCircle().presentationColor(LayerProperty::strokeColor, clock.now()),
                    c.color);
    // A reset returns to the colour last set and full alpha.
    r.resetProgress();
    EXPECT_FALSE(r.isCancelled());
    expectColorNear(r.color(), base);
    EXPECT_DOUBLE_EQ(r.alphaValue(), 1);
    EXPECT_EQ(r.progressLabel().string(), "0%");
  }
}

TEST_F(CircularProgressTest, TheRecolourPassAnimatesEveryPartAndStartsTheSpin) {
  ring->setColor(Qt::white);
  EXPECT_TRUE(ring->needsDisplay());
  start = clock.now();
  ring->displayIfNeeded();
  // 0.1 s is half of the fade, so each channel should lie in the middle between the accent colour
  // and white.
  expectColorNear(ring->progressCircle().presentationColor(LayerProperty::strokeColor, at(0.1)),
                  QColor(0x80, 0xbd, 0xff));  // half-way from the accent colour
  advance(0.25);
  const TimePoint t = clock.now();
  expectColorNear(ring->progressCircle().presentationColor(LayerProperty::strokeColor, t),
                  Qt::white);
  // updateLayer asks for an alpha of 0.5, while 128 of 255 is about 0.502, hence the tolerance
  // given here.
  expectColorNear(ring->backgroundCircle().presentationColor(LayerProperty::strokeColor, t),
                  QColor(255, 255, 255, 128), 0.005);
  expectColorNear(ring->progressLabel().presentationColor(LayerProperty::foregroundColor, t),
                  Qt::white);
  expectColorNear(ring->indeterminateCircle().presentationColor(LayerProperty::strokeColor, t),
                  Qt::white);
  EXPECT_EQ(ring->cancelButton().textColor(), QColor(Qt::white));
  expectColorNear(ring->cancelButton().backgroundColor(), QColor::fromRgbF(1, 1, 1, 0.1f));
  EXPECT_EQ(ring->cancelButton().activeBackgroundColor(), QColor(Qt::white));
  EXPECT_EQ(ring->successView().color(), QColor(Qt::white));
  // The spin began with the first pass: one clockwise turn a second, visible or not.
  const auto begun = ring->indeterminateCircle().animationBegin("rotate");
  ASSERT_TRUE(begun);
  // After 2.5 s two whole turns cancel out and half a turn is left. The sign is negative because
  // clockwise is the negative direction in y-up space.
  EXPECT_NEAR(ring->indeterminateCircle().presentationNumber(LayerProperty::transform,
                                                             *begun + testing::secs(2.5)),
              -std::numbers::pi, 1e-9);
  // A later pass keeps the running spin.
  ring->setColor(Qt::white);
  // Setting the same colour still asks for a display pass, so updateLayer runs again and must find
  // the spin already in place.
  ring->displayIfNeeded();
  EXPECT_EQ(ring->indeterminateCircle().animationBegin("rotate"), begun);
}

// Each case breaks one condition of mouseEntered or, when the ring is not cancellable, leaves it
// without a tracked region. The label may disappear only where the button takes its place.
TEST_F(CircularProgressTest, HoverShowsTheCancelButtonOnlyOnACancellableUnfinishedRing) {
  struct Case {
    const char* name;
    bool cancellable, finished, sheet;
    bool button;
  } cases[] = {{"cancellable", true, false, false, true},
               {"not cancellable", false, false, false, false},
               {"finished", true, true, false, false},
               {"sheet", true, false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget w;
    w.resize(100, 100);
    auto* r = new CircularProgress(main, 100, &w);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QDialog sheet(&w);
    sheet.setWindowModality(Qt::WindowModal);
    // Shown after the window has become active, so the wait above is not disturbed by the sheet.
    if (c.sheet) sheet.show();
    r->setCancellable(c.cancellable);
    r->setProgress(0.5);
    // Finishes the ring at a progress of 0.5, so the finished flag alone has to keep the button
    // away.
    if (c.finished) r->setFinished(true);
    const bool labelBefore = !r->progressLabel().isHidden();
    QMouseEvent move(QEvent::MouseMove, QPointF(50, 50), r->mapToGlobal(QPointF(50, 50)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // Sent straight to the ring, so the result does not depend on where the real pointer is.
    QCoreApplication::sendEvent(r, &move);
    advance(0);
    EXPECT_EQ(!r->cancelButton().isHidden(), c.button);
    EXPECT_EQ(r->progressLabel().isHidden(), c.button || !labelBefore);
    if (c.button) {
      // Fading in over a second.
      EXPECT_NEAR(r->cancelButton().shownOpacity(), 0, 1e-9);
      advance(0.5);
      EXPECT_GT(r->cancelButton().shownOpacity(), 0.3);
      EXPECT_LT(r->cancelButton().shownOpacity(), 1);
      advance(0.6);
      EXPECT_DOUBLE_EQ(r->cancelButton().shownOpacity(), 1);
    }
  }
}

// The same move is sent twice, first with another window in front and then with the ring's own
// window active. Only the second may count as hovering.
TEST_F(CircularProgressTest, HoverIsHeardOnlyWhileTheRingsWindowIsActive) {
  ring->setCancellable(true);
  ring->setProgress(0.5);
  QWidget other;
  other.resize(50, 50);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  ASSERT_FALSE(window.isActiveWindow());
  moveTo({50, 50});
  // Waits past the one-second fade, so a button that was merely slow to appear would be noticed.
  advance(1.1);
  EXPECT_TRUE(ring->cancelButton().isHidden()) << "another window is in front";
  EXPECT_TRUE(labelShown());
  // Moves out of the region first, so that the next move is an entry again.
  leaveCancelButton();
  hoverCancelButton();
  advance(1.1);
  EXPECT_FALSE(ring->cancelButton().isHidden());
  EXPECT_FALSE(labelShown());
}

TEST_F(CircularProgressTest, LeavingBringsThePercentBack) {
  ring->setCancellable(true);
  ring->setProgress(0.5);
  hoverCancelButton();
  advance(0);
  EXPECT_FALSE(labelShown());
  leaveCancelButton();
  EXPECT_TRUE(labelShown());
  EXPECT_EQ(label(), "50%");
  EXPECT_TRUE(ring->cancelButton().isHidden());
}

TEST_F(CircularProgressTest, EachClickOfTheCancelButtonSendsOneCancel) {
  // The click below goes to the native window, which has to be on screen to receive it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ring->setCancellable(true);
  int cancels = 0;
  ring->onCancelled = [&] { ++cancels; };
  hoverCancelButton();
  advance(1.1);
  ASSERT_FALSE(ring->cancelButton().isHidden());
  // Clicking the window and not the button lets Qt find the widget under the point, so this also
  // checks that the button is on top in the middle of the ring.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(ring->isCancelled());
  expectColorNear(ring->color(), adjusting(kControlAccentColor, 0, -0.4, -0.2));
}

// Two of the writes change nothing and are still announced, as the setters do not compare with the
// old value. setCancellable sends no signals, and setCancelled(false) stops before it touches the
// indeterminate state, so exactly four entries are expected.
TEST_F(CircularProgressTest, KeyValueObserversHearBeforeAndAfterEachWrite) {
  std::vector<std::string> heard;
  QObject::connect(ring, &CircularProgress::propertyWillChange,
                   [&](const QString& k) { heard.push_back("will " + k.toStdString()); });
  QObject::connect(ring, &CircularProgress::propertyDidChange,
                   [&](const QString& k) { heard.push_back("did " + k.toStdString()); });
  ring->setLabelHidden(false);
  ring->setCancellable(true);
  ring->setCancelled(false);
  EXPECT_EQ(heard, (std::vector<std::string>{"will isLabelHidden", "did isLabelHidden",
                                             "will isCancelled", "did isCancelled"}));
}

TEST_F(CircularProgressTest, AProgressObjectDrivesTheRingFromAnyThread) {
  auto p = std::make_shared<Progress>(10);
  p->setCompletedUnitCount(3);
  ring->setProgressInstance(p);
  EXPECT_TRUE(ring->isCancellable());
  EXPECT_FALSE(ring->isIndeterminate());
  // The change is made on another thread, which has ended before the label is read. Its
  // notification waits in the main thread's queue until runUntil works through it.
  std::thread worker([&] { p->setCompletedUnitCount(6); });
  worker.join();
  EXPECT_TRUE(main.runUntil([&] { return label() == "60%"; }));
  EXPECT_DOUBLE_EQ(ring->progress(), 0.6);

  // Unset: the earlier object still reaches the ring.
  ring->setProgressInstance(nullptr);
  p->setCompletedUnitCount(7);
  main.runPosted();
  EXPECT_EQ(label(), "70%");

  ring->setProgressInstance(p);
  // At 10 of 10 the fraction observer steps aside and the finished observer writes 1, which
  // empties the label and shows the check mark.
  p->setCompletedUnitCount(10);
  main.runPosted();
  EXPECT_TRUE(ring->isFinished());
  EXPECT_EQ(label(), "");
  EXPECT_FALSE(ring->successView().hiddenFlag());
}

// The ring passes the request on and changes nothing itself. Running the queue delivers the
// notification, which calls the callback once and dims the ring to 0.7. An object that cannot be
// cancelled is not asked at all.
TEST_F(CircularProgressTest, CancellingThroughTheProgressObjectHappensOnItsNotification) {
  auto p = std::make_shared<Progress>(10);
  ring->setProgressInstance(p);
  int cancels = 0;
  ring->onCancelled = [&] { ++cancels; };
  ring->cancelProgress();
  EXPECT_TRUE(p->isCancelled());
  EXPECT_EQ(cancels, 0) << "the ring waits for the object's notification";
  main.runPosted();
  EXPECT_EQ(cancels, 1);
  EXPECT_DOUBLE_EQ(ring->alphaValue(), 0.7);

  auto fixed = std::make_shared<Progress>(10);
  fixed->setCancellable(false);
  ring->setProgressInstance(fixed);
  EXPECT_FALSE(ring->isCancellable());
  ring->cancelProgress();
  EXPECT_FALSE(fixed->isCancelled());
}

// The spin is installed from the first display pass on, but a determinate ring hides the circle it
// turns, so no frames are needed. Frames must start when that circle is shown, stop when the ring
// is hidden and start again when it returns.
TEST_F(CircularProgressTest, NothingAnimatesWhileTheRingIsHidden) {
  advance(0.1);
  EXPECT_FALSE(ring->isDrawingFrames()) << "a resting determinate ring draws no frames";
  ring->setIndeterminate(true);
  advance(0.1);
  EXPECT_TRUE(ring->isDrawingFrames()) << "the spin keeps a shown ring drawing";
  ring->hide();
  advance(0.5);  // the colour animations of the pass end meanwhile
  EXPECT_FALSE(ring->isDrawingFrames());
  EXPECT_EQ(main.pendingTimers(), 0u) << "a spin for ever costs nothing while hidden";
  ring->show();
  advance(0.1);
  EXPECT_TRUE(ring->isDrawingFrames());
}

}  // namespace
}  // namespace varovuruz
