/*
 * Checks how a hover rectangle is installed, replaced and reported, by sending Qt mouse events to
 * a view that writes its enter and exit callbacks into a log. The tests compare the whole log in
 * order, so an extra or missing callback fails them too. Positions go in as widget coordinates,
 * with y down, and come out in the view's y-up space.
 */
#include "plugin/frame/widgets/tracking_area.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>

#include "plugin/frame/widgets/widget_test_support.h"

namespace varovuruz {
namespace {

class RecordingView : public LayerView {
 public:
  using LayerView::LayerView;
  void mouseEntered(const QPointF& p) override { log.push_back("in " + at(p)); }
  void mouseExited(const QPointF&) override { log.push_back("out"); }
  static std::string at(const QPointF& p) {
    return std::to_string(int(p.x())) + "," + std::to_string(int(p.y()));
  }
  std::vector<std::string> log;
};

void moveTo(QWidget& w, QPointF widgetPoint) {
  QMouseEvent move(QEvent::MouseMove, widgetPoint, w.mapToGlobal(widgetPoint), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  // sendEvent delivers before it returns, so a test can read the log straight after the call.
  QCoreApplication::sendEvent(&w, &move);
}

void leave(QWidget& w) {
  QEvent e(QEvent::Leave);
  QCoreApplication::sendEvent(&w, &e);
}

class TrackingAreaTest : public testing::ManualTime {
 protected:
  void SetUp() override { view->resize(100, 80); }
  // Being a member of the derived fixture, the view is destroyed before the base's `main`, on
  // which it was built.
  std::unique_ptr<RecordingView> view = std::make_unique<RecordingView>(main);
};

TEST_F(TrackingAreaTest, UpdateKeepsExactlyOneAreaOfItsOwn) {
  TrackingArea area(view.get(), QRectF(10, 10, 20, 20), mouseEnteredAndExited);
  EXPECT_TRUE(view->trackingAreas().empty()) << "nothing is installed at creation";
  area.update();
  area.update();
  ASSERT_EQ(view->trackingAreas().size(), 1u);
  EXPECT_EQ(view->trackingAreas()[0], area.trackingArea());
  EXPECT_EQ(area.trackingArea()->rect(), QRectF(10, 10, 20, 20));
  EXPECT_EQ(area.trackingArea()->owner(), view.get());

  TrackingArea bounds(view.get());
  EXPECT_EQ(bounds.rect(), QRectF(0, 0, 100, 80));
  view->resize(300, 300);
  bounds.update();
  EXPECT_EQ(bounds.trackingArea()->rect(), QRectF(0, 0, 100, 80)) << "fixed at creation";
  EXPECT_EQ(view->trackingAreas().size(), 2u);
}

TEST_F(TrackingAreaTest, UpdateAfterTheViewIsGoneMakesAnOwnerlessArea) {
  TrackingArea area(view.get(), QRectF(0, 0, 5, 5), mouseEnteredAndExited);
  area.update();
  // Holding on to the first region keeps its address in use, so the inequality below really means
  // a new object.
  auto first = area.trackingArea();
  view.reset();
  area.update();
  ASSERT_TRUE(area.trackingArea());
  EXPECT_NE(area.trackingArea(), first);
  EXPECT_EQ(area.trackingArea()->owner(), nullptr);
}

TEST_F(TrackingAreaTest, TheOwnerHearsThePointerCrossTheFixedRectangle) {
  // y-up: the area is the lower-left 20 × 20 of an 80-high view, widget rows 60…80.
  TrackingArea area(view.get(), QRectF(0, 0, 20, 20), mouseEnteredAndExited);
  area.update();
  moveTo(*view, {50, 10});
  EXPECT_TRUE(view->log.empty());
  // Flipped in the 80-high view, (5, 70) is (5, 10) and enters; (6, 71) stays inside and logs
  // nothing; (5, 10) is (5, 70) and exits; (5, 75) enters again at (5, 5). The leave event gives
  // the last "out".
  moveTo(*view, {5, 70});
  moveTo(*view, {6, 71});
  moveTo(*view, {5, 10});
  moveTo(*view, {5, 75});
  leave(*view);
  EXPECT_EQ(view->log, (std::vector<std::string>{"in 5,10", "out", "in 5,5", "out"}));

  // An area without the entered-and-exited option reports nothing.
  view->log.clear();
  TrackingArea quiet(view.get(), QRectF(0, 0, 100, 80), activeInActiveApp);
  quiet.update();
  view->removeTrackingArea(area.trackingArea());
  moveTo(*view, {50, 40});
  EXPECT_TRUE(view->log.empty());
}

TEST_F(TrackingAreaTest, MovesOverAChildCountForTheParentsArea) {
  auto* child = new LayerView(main, view.get());
  // The child covers the tracked square. Its point (4, 4) is (4, 64) in the parent's widget
  // coordinates, and 80 - 64 = 16.
  child->setGeometry(0, 60, 20, 20);
  TrackingArea area(view.get(), QRectF(0, 0, 20, 20), mouseEnteredAndExited);
  area.update();
  moveTo(*child, {4, 4});  // the child's top-left: (4, 16) in the parent's y-up space
  EXPECT_EQ(view->log, std::vector<std::string>{"in 4,16"});
}

}  // namespace
}  // namespace varovuruz
