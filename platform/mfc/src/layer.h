// Internals shared by the dialog layer's sources.
#pragma once

#include <QFont>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "mfc/dialog.h"
#include "mfc/testing.h"

#include <optional>

namespace mfc_layer {

// Messages of the layer between its own windows (no Win32 counterpart).
inline constexpr UINT WM_LAYER_ENDDIALOG = 0x0394;  // wParam: the result
inline constexpr UINT WM_LAYER_WIDGET = 0x0395;     // result: the window's QWidget*

// Names on widgets, readable by every module that links the layer.
inline constexpr const char* kHwndProperty = "velkonHwnd";

// 8-bit text of the layer <-> Qt (bytes shown as Latin-1).
QString ToQt(const char* text);
QString ToQt(const std::string& text);
std::string FromQt(const QString& text);
// Copies `text` into a WM_GETTEXT-style buffer of `size` bytes; the length copied.
LRESULT CopyText(const std::string& text, char* buffer, std::size_t size);

// A control of a dialog: its widget and the procedure behind its handle.
class ControlWindow {
 public:
  virtual ~ControlWindow();
  HWND hwnd = 0;
  HWND parent = 0;
  int id = 0;
  DWORD style = 0;
  std::string className;
  QWidget* widget = nullptr;  // owned by the dialog's widget

  LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam);
  // Sends a notification to the parent (WM_COMMAND with `code`).
  void Notify(WORD code);
  bool IsPushButton() const;
  // The kind's own messages; `handled` false passes on to the common ones.
  virtual LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) = 0;
  virtual std::string Text() const = 0;
  virtual void SetText(const std::string& text) = 0;
  // True while the popup of a combo box is open (keys go to it).
  virtual bool PopupOpen() const { return false; }

 protected:
  // Set while a message changes the widget: its signals then notify nobody,
  // as controls notify their parent of user actions only.
  int quiet_ = 0;
  struct Quiet {
    explicit Quiet(ControlWindow& c) : c_(c) { ++c_.quiet_; }
    ~Quiet() { --c_.quiet_; }
    ControlWindow& c_;
  };
  bool Quieted() const { return quiet_ > 0; }
};

// Makes the control's widget (a child of `parent`) and its window.
std::unique_ptr<ControlWindow> MakeControl(const DialogItem& item, QWidget* parent, HWND parentHwnd,
                                     const CSize& baseUnits);

// The dialog font of a template's font name and size.
QFont DialogFont(const std::string& name, int pointSize);

// The widget behind a window of the layer (any module), null when none.
QWidget* WidgetOf(HWND window);
// The nearest window of the layer that `widget` belongs to (0: none).
HWND HwndOf(const QWidget* widget);

// Bound objects of this module.
void Bind(HWND window, CWnd* object);
void Unbind(HWND window, CWnd* object);
// Called when one of this module's windows goes: bound objects forget it.
void Forget(HWND window);

// Pictures (bitmaps and icons).
const QImage* PictureImage(const void* handle);

// The painter of the window being painted on this thread, null otherwise.
void* CurrentPainter(HWND window);
void SetCurrentPainter(HWND window, void* painter);

// Makes the Qt application when there is none (display permitting); false
// when no usable application exists on this thread.
bool EnsureApplication();
// Serves the window layer from this thread's Qt loop (wake hook, sent
// messages; queued messages while a modal loop of the layer runs).
void ServeThread();

// The test seam of CFileDialog (empty: the real dialog).
std::function<std::optional<std::string>(const mfc::testing::FileDialogRequest&)>& FileDialogAnswer();

// Runs once inside the next modal loop of this thread, when its dialog shows.
void SetModalShownHook(std::function<void(CDialog&)> hook);
std::function<void(CDialog&)> TakeModalShownHook();

}  // namespace mfc_layer
