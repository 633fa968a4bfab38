// The dialog layer's test driver: real input events on the real widgets.
#include "mfc/testing.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QThread>

#include "../src/layer.h"

using namespace mfc_layer;

namespace mfc::testing {

bool EnsureApplication() { return mfc_layer::EnsureApplication(); }

namespace {

QWidget* W(HWND window) { return WidgetOf(window); }

// Keys without a case pass through unchanged, which works for letters and digits because both
// sides use their ASCII codes: 'A' is 0x41 in each.
Qt::Key QtKey(WPARAM vk) {
  switch (vk) {
    case VK_RETURN: return Qt::Key_Return;
    case VK_ESCAPE: return Qt::Key_Escape;
    case VK_TAB: return Qt::Key_Tab;
    case VK_BACK: return Qt::Key_Backspace;
    case VK_SPACE: return Qt::Key_Space;
    case VK_LEFT: return Qt::Key_Left;
    case VK_RIGHT: return Qt::Key_Right;
    case VK_UP: return Qt::Key_Up;
    case VK_DOWN: return Qt::Key_Down;
    case VK_PRIOR: return Qt::Key_PageUp;
    case VK_NEXT: return Qt::Key_PageDown;
    case VK_HOME: return Qt::Key_Home;
    case VK_END: return Qt::Key_End;
    case VK_DELETE: return Qt::Key_Delete;
    default: break;
  }
  // Both sets number F1 to F12 without gaps, so the offset carries over: VK_F5 is 4 past VK_F1 and
  // becomes Key_F1 + 4.
  if (vk >= VK_F1 && vk <= VK_F12) return static_cast<Qt::Key>(Qt::Key_F1 + static_cast<int>(vk - VK_F1));
  return static_cast<Qt::Key>(vk);
}

// Where keys go once `w` has the focus: the window's focus widget, as the
// keyboard delivers them.
QWidget* KeyTarget(QWidget* w) {
  if (w == nullptr) return nullptr;
  QWidget* focus = w->window()->focusWidget();
  return focus != nullptr ? focus : w;
}

}  // namespace

HWND DialogDriver::Item(int id) const { return ::GetDlgItem(dialog_.m_hWnd, id); }

// Clicks the middle of the control or, for a list with row 0 or above, the middle of that row. A
// missing control or row is silently skipped, so a test has to check the effect. For controls
// other than lists the row is ignored.
void DialogDriver::Click(int id, int row) {
  QWidget* w = W(Item(id));
  if (w == nullptr) return;
  if (auto* list = qobject_cast<QListWidget*>(w); list != nullptr && row >= 0) {
    QListWidgetItem* item = list->item(row);
    if (item == nullptr) return;
    // Scrolled first, because visualItemRect gives viewport coordinates and a row out of view
    // would put the click outside the visible area.
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
    return;
  }
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

void DialogDriver::DoubleClick(int id, int row) {
  QWidget* w = W(Item(id));
  if (w == nullptr) return;
  QWidget* target = w;
  QPoint at = w->rect().center();
  if (auto* list = qobject_cast<QListWidget*>(w); list != nullptr && row >= 0) {
    QListWidgetItem* item = list->item(row);
    if (item == nullptr) return;
    // Item rectangles are relative to the viewport, so the events must go there and not to the
    // list widget.
    target = list->viewport();
    at = list->visualItemRect(item).center();
  }
  // A double click as the mouse gives it: press, release, double-click, release.
  QTest::mousePress(target, Qt::LeftButton, {}, at);
  QTest::mouseRelease(target, Qt::LeftButton, {}, at);
  QTest::mouseDClick(target, Qt::LeftButton, {}, at);
}

void DialogDriver::Type(int id, const std::string& text) {
  QWidget* w = W(Item(id));
  if (w == nullptr) return;
  ::SetFocus(Item(id));
  // Looked up after SetFocus, since the focus may land on an inner widget. The target then stays
  // the same for the whole text, even if a key moves the focus.
  QWidget* target = KeyTarget(w);
  for (char c : text) QTest::keyClick(target, c);
}

// With id 0 the key goes to the widget that has the dialog's focus, or to the dialog window if
// none has; any other id gets the focus first.
void DialogDriver::Key(WPARAM virtualKey, int id) {
  QWidget* target = nullptr;
  if (id != 0) {
    ::SetFocus(Item(id));
    target = KeyTarget(W(Item(id)));
  } else {
    QWidget* window = W(dialog_.m_hWnd);
    target = window != nullptr ? window->focusWidget() : nullptr;
    if (target == nullptr) target = window;
  }
  if (target == nullptr) return;
  QTest::keyClick(target, QtKey(virtualKey));
}

// Drags the handle with real mouse events. The geometry uses widths and keeps y fixed, so it fits
// horizontal sliders.
void DialogDriver::DragSlider(int id, int position) {
  auto* slider = qobject_cast<QSlider*>(W(Item(id)));
  if (slider == nullptr) return;
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.orientation = slider->orientation();
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = slider->sliderPosition();
  option.sliderValue = slider->value();
  // The style is asked where it draws the handle, so that the press grabs the handle and not the
  // groove beside it.
  const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
  const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
  // The handle's centre can travel the groove's width less one handle. With a groove of 200, a
  // handle of 20 and a range of 0 to 100, position 50 is 90 pixels into a span of 180, so x is the
  // groove's left edge plus 100.
  const int span = groove.width() - handle.width();
  const int x = groove.left() + handle.width() / 2 +
                QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), position, span);
  const QPoint from = handle.center();
  const QPoint to(x, from.y());
  QTest::mousePress(slider, Qt::LeftButton, {}, from);
  // Through a point halfway, as a hand moves.
  QTest::mouseMove(slider, (from + to) / 2);
  QTest::mouseMove(slider, to);
  QTest::mouseRelease(slider, Qt::LeftButton, {}, to);
}

// Picks the entry through the opened popup, as a user would, instead of setting the index
// directly. An index out of range does nothing.
void DialogDriver::ChooseComboItem(int id, int index) {
  auto* combo = qobject_cast<QComboBox*>(W(Item(id)));
  if (combo == nullptr || index < 0 || index >= combo->count()) return;
  combo->showPopup();
  QAbstractItemView* view = combo->view();
  const QModelIndex item = view->model()->index(index, combo->modelColumn(), view->rootIndex());
  view->scrollTo(item);
  const QPoint at = view->visualRect(item).center();
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
  Pump();
  // The popup is closed if the click left it open, so that it does not catch the input that
  // follows.
  if (view->isVisible()) combo->hidePopup();
}

void DialogDriver::CloseBox() {
  if (QWidget* window = W(dialog_.m_hWnd)) window->close();
}

// Zero or less makes one pass over the pending events; a positive value keeps processing until
// that many milliseconds have gone by.
void DialogDriver::Pump(int ms) {
  if (ms <= 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Tests the condition before handling events, so one that already holds returns at once. The
// predicate runs many times and should be cheap and free of side effects.
bool DialogDriver::WaitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // Asked once more at the deadline, so a change made by another thread since the last test
    // still counts.
    if (timer.elapsed() >= ms) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

std::string DialogDriver::Text(int id) const {
  const HWND h = id == 0 ? dialog_.m_hWnd : Item(id);
  const int n = ::GetWindowTextLengthA(h);
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  // Cuts the string to the count copied, which drops the room kept for the terminator.
  text.resize(static_cast<std::size_t>(::GetWindowTextA(h, text.data(), n + 1)));
  return text;
}

bool DialogDriver::Enabled(int id) const {
  QWidget* w = W(id == 0 ? dialog_.m_hWnd : Item(id));
  return w != nullptr && w->isEnabled();
}

// Qt reports a widget as visible only if its ancestors are too, so controls of a dialog not yet
// shown give false.
bool DialogDriver::Visible(int id) const {
  QWidget* w = W(id == 0 ? dialog_.m_hWnd : Item(id));
  return w != nullptr && w->isVisible();
}

// Climbs from the focus widget through its parents, so a control also counts when an inner part of
// it has the focus. Id 0 asks the opposite: that no control holds it.
bool DialogDriver::HasFocus(int id) const {
  QWidget* window = W(dialog_.m_hWnd);
  if (window == nullptr) return false;
  QWidget* focus = window->focusWidget();
  if (id == 0) return focus == nullptr || focus == window;
  QWidget* w = W(Item(id));
  for (QWidget* f = focus; f != nullptr; f = f->parentWidget())
    if (f == w) return true;
  return false;
}

// Reads lists and combo boxes. Other controls and unknown ids give an empty vector, the same as a
// list without entries.
std::vector<std::string> DialogDriver::Items(int id) const {
  std::vector<std::string> out;
  QWidget* w = W(Item(id));
  if (auto* list = qobject_cast<QListWidget*>(w)) {
    for (int i = 0; i < list->count(); ++i) out.push_back(FromQt(list->item(i)->text()));
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    for (int i = 0; i < combo->count(); ++i) out.push_back(FromQt(combo->itemText(i)));
  }
  return out;
}

std::string DialogDriver::ToolTip(int id) const {
  QWidget* w = W(Item(id));
  return w != nullptr ? FromQt(w->toolTip()) : std::string();
}

QImage DialogDriver::Grab() const {
  QWidget* window = W(dialog_.m_hWnd);
  if (window == nullptr) return QImage();
  // Rendered straight into an image: no conversion afterwards, which Qt would
  // spread over its worker threads.
  QImage image(window->size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it gets a known background before the window is drawn
  // over it.
  image.fill(Qt::white);
  window->render(&image);
  return image;
}

CRect DialogDriver::ItemRect(int id) const {
  QWidget* w = W(Item(id));
  if (w == nullptr) return CRect();
  const QRect r = w->geometry();
  // Built from the width and height because QRect::right() is one less than the exclusive edge:
  // left 10 with width 50 gives 60, where right() would say 59.
  return CRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
}

QWidget* DialogDriver::Widget(int id) const { return W(Item(id)); }

bool DialogDriver::Minimized() const { return ::IsIconic(dialog_.m_hWnd) != FALSE; }

// Installs the script as the hook for a shown modal dialog; an empty function removes the hook.
// The driver exists only during the script's call, so the script must not keep a reference to it.
void ScriptNextDialog(std::function<void(DialogDriver&)> script) {
  if (!script) {
    SetModalShownHook(nullptr);
    return;
  }
  SetModalShownHook([script = std::move(script)](CDialog& shown) {
    DialogDriver driver(shown);
    script(driver);
    // A script that leaves the window standing must not leave DoModal waiting for a person, so the
    // dialog is ended here with -2.
    if (shown.m_hWnd != 0) shown.EndDialog(-2);
  });
}

INT_PTR RunModal(CDialog& dialog, const std::function<void(DialogDriver&)>& script) {
  EnsureApplication();
  ScriptNextDialog(script);
  const INT_PTR result = dialog.DoModal();
  // Cleared so that the script does not run on a dialog shown later.
  SetModalShownHook(nullptr);
  return result;
}

void SetFileDialogAnswer(std::function<std::optional<std::string>(const FileDialogRequest&)> answer) {
  FileDialogAnswer() = std::move(answer);
}

}  // namespace mfc::testing
