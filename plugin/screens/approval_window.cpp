/*
 * Builds a fixed 540 by 340 window from a 196 wide column of outside texts and a white area that
 * takes the other 344. The constructor makes the column, then calls fillArea(), which creates the
 * grid that addPane() needs. Panes share one grid cell and start hidden, so whoever adds them
 * picks the one to show. Keys are caught by a filter on the whole application, and a close passes
 * through closeEvent(), where `shouldClose` can refuse it.
 */
#include "plugin/screens/approval_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/ui/shown_text.h"
#include "plugin/frame/branded_qr.h"
#include "plugin/frame/texts.h"
#include "plugin/screens/approval_widgets.h"
#include "plugin/screens/segmented_control.h"

namespace varovuruz {
namespace {

using namespace approval;

// Sees every key press of the application.
class KeyMonitor final : public QObject {
 public:
  using Handle = std::function<bool(QWidget*, int, Qt::KeyboardModifiers)>;
  KeyMonitor(QObject* parent, Handle handle) : QObject(parent), handle_(std::move(handle)) {}

 protected:
  // Returning true swallows the key press, so the target never sees it; false lets it go on as
  // usual.
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    // Qt hands a key press to the native window object before the widget. That object is no
    // QWidget, so the cast gives null and the press is not handled twice. A widget that ignores
    // the key passes it to its parent, and `handle_` is then asked again with the parent as
    // target.
    auto* target = qobject_cast<QWidget*>(object);
    auto* key = static_cast<QKeyEvent*>(event);
    return target != nullptr && handle_(target, key->key(), key->modifiers());
  }

 private:
  Handle handle_;
};

// The lines the column's outside texts may take at most: together they still leave the account
// its place at the foot of the column, whatever their length.
constexpr int kTitleLines = 3;
constexpr int kPurposeLines = 6;
constexpr int kAccountLines = 2;
// The status line beside Cancel ends in "…" past its lines: a message of any length leaves the
// panes their room.
constexpr int kStatusLines = 2;

// The navy column: who asks, why, and which account approves.
QWidget* leftColumn(const std::string& title, const std::string& detail,
                    const std::string& account) {
  auto* column = new QWidget;
  column->setObjectName("leftColumn");
  column->setFixedWidth(196);
  // Makes a plain QWidget paint the background that its style sheet gives. The rule names the
  // column by its object name, so the labels inside do not inherit it.
  column->setAttribute(Qt::WA_StyledBackground);
  column->setStyleSheet("#leftColumn { background: " + css(kNavy) + "; }");
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(20, 28, 20, 22);
  columnLayout->setSpacing(18);

  auto* tile = new QLabel;
  tile->setObjectName("logoTile");
  tile->setTextFormat(Qt::PlainText);
  tile->setFixedSize(40, 40);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet("background: white; border-radius: 10px;");
  // Without a logo the white tile stays, empty, and the layout does not shift. The 32 pixel logo
  // leaves 4 pixels on each side of the 40 pixel tile.
  if (auto logo = BrandedQR::builtInLogo())
    tile->setPixmap(
        QPixmap::fromImage(logo->scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  columnLayout->addWidget(tile, 0, Qt::AlignLeft);

  auto* header = new QVBoxLayout;
  header->setSpacing(6);
  header->addWidget(label("kicker", L("IdentityClient.Mac.Privilege.Kicker", "APPROVAL NEEDED"), 11,
                          QFont::Medium, kPaleNavy));
  // The wrap width of 156 is the column's 196 less its two side margins of 20.
  header->addWidget(label("titleLabel", title, 16, QFont::Bold, Qt::white, 156, kTitleLines));
  header->addWidget(
      label("purposeLabel", detail, 12, QFont::Normal, kSoftNavy, 156, kPurposeLines));
  columnLayout->addLayout(header);
  // The stretch takes up the spare height, which holds the account at the foot of the column when
  // the texts above are short.
  columnLayout->addStretch(1);
  auto* accountStack = new QVBoxLayout;
  accountStack->setSpacing(2);
  accountStack->addWidget(label("accountCaption",
                                L("IdentityClient.Mac.Privilege.Account", "Account"), 11,
                                QFont::Normal, kPaleNavy));
  accountStack->addWidget(
      label("accountLabel", account, 12, QFont::DemiBold, Qt::white, 156, kAccountLines));
  columnLayout->addLayout(accountStack);
  return column;
}

}  // namespace

ApprovalWindow::ApprovalWindow(const std::string& title, const std::string& detail,
                               const std::string& account, int level) {
  setObjectName("PrivilegePrompt");
  // CustomizeWindowHint drops the default title bar buttons and WindowTitleHint brings back the
  // bar alone, so Cancel is the visible way out.
  setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint);
  setWindowTitle(platform::ui::windowTitle(q(title)));
  setFixedSize(540, 340);
  // The level lives only in this dynamic property; setLevel() and level() use the same name, so
  // the three must change together.
  setProperty("windowLevel", level);
  setProperty("canBecomeVisibleWithoutLogin", true);
  setProperty("hidesOnDeactivate", false);
  setProperty("appearance", "Aqua");

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(leftColumn(title, detail, account));

  // The white area.
  auto* area = new QWidget;
  area->setObjectName("rightArea");
  area->setAttribute(Qt::WA_StyledBackground);
  // The QLabel rule reaches every label below the area, so panes added later need no background of
  // their own.
  area->setStyleSheet("#rightArea { background: white; } QLabel { background: transparent; }");
  auto* areaLayout = new QVBoxLayout(area);
  areaLayout->setContentsMargins(22, 22, 22, 18);
  areaLayout->setSpacing(12);
  row->addWidget(area, 1);

  fillArea(areaLayout);
}

// The methods, their panes, the status line and Cancel.
void ApprovalWindow::fillArea(QVBoxLayout* layout) {
  tabs_ = new SegmentedControl;
  tabs_->setObjectName("tabs");
  tabs_->addSegment(q(L("IdentityClient.Mac.Privilege.Tab.Qr", "QR code")));
  tabs_->addSegment(q(L("IdentityClient.Mac.Privilege.Tab.Push", "Push")));
  tabs_->addSegment(q(L("IdentityClient.Mac.Privilege.Tab.Offline", "Offline code")));
  // Nobody outside can be connected yet, since tabs() is reachable only after construction. This
  // sets the starting segment, and the matching pane still has to be shown by whoever adds it.
  tabs_->select(0);
  layout->addWidget(tabs_);

  auto* methodArea = new QWidget;
  methodArea->setObjectName("methodArea");
  grid_ = new QGridLayout(methodArea);
  grid_->setContentsMargins(0, 0, 0, 0);
  // The stretch of 1 gives the panes all the height that the tabs, separator and footer leave.
  layout->addWidget(methodArea, 1);

  auto* separator = new QFrame;
  separator->setObjectName("separator");
  separator->setFrameShape(QFrame::HLine);
  separator->setFixedHeight(1);
  separator->setStyleSheet("background: rgba(0,0,0,30); border: none;");
  layout->addWidget(separator);

  auto* footer = new QHBoxLayout;
  // The area is 344 - 2 * 22 = 300 wide inside its margins, so a status of 220 leaves 80 for
  // Cancel.
  statusLabel_ = label("statusLabel", "", 11, QFont::Normal, kSecondary, 220, kStatusLines);
  footer->addWidget(statusLabel_, 0, Qt::AlignVCenter);
  footer->addStretch(1);
  cancelButton_ = button("cancelButton", L("IdentityClient.Mac.Button.Cancel", "Cancel"));
  footer->addWidget(cancelButton_, 0, Qt::AlignVCenter);
  layout->addLayout(footer);
}

// `layout` must not belong to a widget yet: the new pane takes it over with the widgets in it, and
// the grid makes the pane a child of the method area. The layout's own margins are replaced by
// zero.
QWidget* ApprovalWindow::addPane(const char* name, QLayout* layout) {
  auto* pane = new QWidget;
  pane->setObjectName(name);
  pane->setLayout(layout);
  layout->setContentsMargins(0, 0, 0, 0);
  // Every pane goes into the same cell, so the cell is sized for the panes that are visible and
  // switching needs only show() and hide().
  grid_->addWidget(pane, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  pane->hide();
  return pane;
}

void ApprovalWindow::setStatus(const QString& text) { statusLabel_->setText(text); }

QString ApprovalWindow::status() const { return statusLabel_->text(); }

void ApprovalWindow::setLevel(int level) { setProperty("windowLevel", level); }

int ApprovalWindow::level() const { return property("windowLevel").toInt(); }

// `keyMonitor_` remembers one monitor, so stop the running one before starting another. The window
// owns the monitor, and deleting the window also takes the filter off the application.
void ApprovalWindow::startKeyMonitor(
    std::function<bool(QWidget*, int, Qt::KeyboardModifiers)> handle) {
  keyMonitor_ = new KeyMonitor(this, std::move(handle));
  qApp->installEventFilter(keyMonitor_);
}

void ApprovalWindow::stopKeyMonitor() {
  // The monitor is only unhooked, not deleted, so this may be called from inside its own `handle`,
  // and calling it twice does no harm.
  if (keyMonitor_ != nullptr) qApp->removeEventFilter(keyMonitor_);
}

void ApprovalWindow::present() {
  if (auto* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    // Half of the fixed 540 by 340 size, so both must change together. On a free area of 1440 by
    // 900 at the origin the centre is (719, 449) and the window lands at (449, 279). Without a
    // primary screen the position is left to the system.
    move(available.center() - QPoint(270, 170));
  }
  show();
  raise();
  activateWindow();
}

void ApprovalWindow::closeEvent(QCloseEvent* event) {
  // An unset `shouldClose` lets the window close.
  if (shouldClose && !shouldClose())
    event->ignore();
  else
    event->accept();
}

}  // namespace varovuruz
