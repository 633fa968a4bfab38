// Message boxes shown as Qt dialogs.
//
// The box runs modally on the thread of the Qt application; a caller on any
// other thread waits until it is answered. While it is open it is also a
// window of the Win32 layer, class "#32770" with the caption as its title, so
// it can be found with FindWindowA and answered with WM_COMMAND (the button
// ID in the low word) by PostMessageA or SendMessageA, from this process or
// another one. Without a Qt application the presenter makes one when it is
// called on the main thread and a display platform is available; otherwise it
// prints the box on standard error as StderrMessageBoxPresenter does.
#pragma once

#include "win/messagebox.h"

namespace qtui {

class QtMessageBoxPresenter final : public MessageBoxPresenter {
 public:
  // Made on the Qt application's thread, it readies that thread for boxes
  // from other threads (they are handed over without Qt's own signalling).
  QtMessageBoxPresenter();
  int Present(const MessageBoxRequest& box) override;
};

// Makes a QtMessageBoxPresenter the application's default presenter. The
// environment's choice and SetMessageBoxPresenter still come first.
void InstallDefaultMessageBoxPresenter();
// The same unless the application already chose its default (the dialog
// layer offers it for every module, so a library's boxes in a Qt host, or in
// a console host with a display, are Qt boxes).
void OfferDefaultMessageBoxPresenter();

// True when a Qt application could be made here: a platform plugin is named in
// QT_QPA_PLATFORM (one that needs a display server reaches it), or, with none
// named, the X server of DISPLAY or the compositor of WAYLAND_DISPLAY accepts
// connections.
bool DisplayAvailable();

// True when a Qt application runs on the calling thread; makes one first when
// there is none, the caller is the main thread and DisplayAvailable().
bool EnsureApplication();

}  // namespace qtui
