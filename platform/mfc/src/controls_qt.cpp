// The controls: a Qt widget each, driven by the standard messages sent to the
// control's handle, notifying the parent of user actions only.
#include "layer.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QSlider>
#include <QValidator>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace mfc_layer {
namespace {

// A null lParam reads as an empty string, so callers can build a std::string or a QString from the
// result without testing it first.
const char* Chars(LPARAM lParam) {
  const char* text = reinterpret_cast<const char*>(lParam);
  return text != nullptr ? text : "";
}

// Window class names compare without regard to case, so a template that says "button" or "BUTTON"
// gets the same control.
bool ClassIs(const std::string& name, const char* expected) {
  return ::strcasecmp(name.c_str(), expected) == 0;
}

// Case-insensitive order of sorted list and combo boxes.
bool Before(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }

// Keeps typed text within a limit; text set by program may be longer, and
// such text can still be shortened.
class LimitValidator final : public QValidator {
 public:
  LimitValidator(QLineEdit* edit, int limit) : QValidator(edit), edit_(edit), limit_(limit) {}
  // Sizes are QString sizes, so the limit counts UTF-16 units and not the bytes of the program's
  // own strings. A text exactly as long as the limit is accepted.
  State validate(QString& input, int&) const override {
    if (input.size() <= limit_ || input.size() < edit_->text().size()) return Acceptable;
    return Invalid;
  }
  int limit() const { return limit_; }

 private:
  QLineEdit* edit_;
  int limit_;
};

constexpr int kDefaultEditLimit = 30000;  // the classic edit's initial limit

// Zero or a negative limit means practically unlimited. The old validator is deleted by hand
// because setValidator does not do it and, being a child of the edit, it would stay alive as long
// as the edit does. The new one is owned by the edit in the same way.
void SetLimit(QLineEdit* edit, int limit) {
  if (limit <= 0) limit = 0x7FFFFFFE;
  delete edit->validator();
  edit->setValidator(new LimitValidator(edit, limit));
}

// The limit has no field of its own in the controls. It lives in the validator that SetLimit
// installs, so it is read back from there, with the default as the answer when there is no
// LimitValidator.
int GetLimit(const QLineEdit* edit) {
  auto* v = dynamic_cast<const LimitValidator*>(edit->validator());
  return v != nullptr ? v->limit() : kDefaultEditLimit;
}

// EM_SETSEL / CB_SETEDITSEL on a line edit: start -1 removes the selection.
void Select(QLineEdit* edit, int start, int end) {
  if (start < 0) {
    edit->deselect();
    return;
  }
  const int length = static_cast<int>(edit->text().size());
  // A negative end, or one past the text, means up to the last character: with five characters,
  // start 2 and end -1 select the three from position 2.
  if (end < 0 || end > length) end = length;
  start = std::min(start, length);
  // The ends may come in either order, but the length passed on must not be negative. Start 4 and
  // end 1 become setSelection(1, 3).
  if (end < start) std::swap(start, end);
  edit->setSelection(start, end - start);
}

// A COLORREF keeps red in its lowest byte, so 0x000000FF is pure red. Handing the number to QColor
// as it is would swap red and blue.
QColor ToColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// A group box as the system draws it: an etched frame with the title set into
// its top line.
class GroupWidget final : public QWidget {
 public:
  explicit GroupWidget(QWidget* host) : QWidget(host) {
    // The frame surrounds sibling widgets instead of containing them, so mouse events must pass
    // through it to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  // paintEvent reads this directly, so whoever changes it must also call update(), as
  // ButtonControl::SetText does.
  QString title;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QFontMetrics fm = fontMetrics();
    // The top line runs at half the font height, which puts it behind the middle of the title: a
    // font 16 pixels high gives a line at y = 8.
    const int top = fm.height() / 2;
    // drawRect with a one-pixel pen covers one pixel more than the rectangle's width and height.
    // Taking off 2 leaves room for the light copy shifted by one: in a widget 100 wide the dark
    // right edge is at x = 98 and the light one at 99.
    const QRect frame(0, top, width() - 2, height() - top - 2);
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(frame);
    p.setPen(palette().color(QPalette::Light));
    p.drawRect(frame.translated(1, 1));
    if (!title.isEmpty()) {
      // Filling this box with the window colour cuts the gap in the frame line, so it must be
      // painted after both rectangles. The 4 extra pixels leave a small margin around the centred
      // title.
      const QRect text(8, 0, fm.horizontalAdvance(title) + 4, fm.height());
      p.fillRect(text, palette().color(QPalette::Window));
      p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
      p.drawText(text, Qt::AlignCenter | Qt::TextSingleLine, title);
    }
  }
};

// ---- buttons ---------------------------------------------------------------------------
class ButtonControl final : public ControlWindow {
 public:
  // Exactly one of group_, check_ and push_ is set here, and the other methods tell the kinds
  // apart by testing which one is not null. The style comes as an argument because MakeControl
  // fills in the style member only after construction.
  ButtonControl(QWidget* host, DWORD buttonStyle) {
    const DWORD kind = buttonStyle & BS_TYPEMASK;
    if (kind == BS_GROUPBOX) {
      group_ = new GroupWidget(host);
      widget = group_;
    } else if (kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_3STATE || kind == BS_AUTO3STATE ||
               kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON) {
      check_ = new QCheckBox(host);
      check_->setTristate(kind == BS_3STATE || kind == BS_AUTO3STATE);
      widget = check_;
      // Qt emits clicked after the box has changed its state, so a parent that asks for
      // BM_GETCHECK while handling BN_CLICKED reads the new state. Setting the state from the
      // program does not emit this signal.
      QObject::connect(check_, &QCheckBox::clicked, [this](bool) {
        if (!Quieted()) Notify(BN_CLICKED);
      });
    } else {
      push_ = new QPushButton(host);
      // In a QDialog an auto-default button becomes the default one when it gets the focus.
      // Turning that off leaves the choice to the button's own style and BM_SETSTYLE.
      push_->setAutoDefault(false);
      push_->setDefault(kind == BS_DEFPUSHBUTTON);
      widget = push_;
      QObject::connect(push_, &QPushButton::clicked, [this](bool) {
        if (!Quieted()) Notify(BN_CLICKED);
      });
    }
  }

  // A group box is a plain widget with its own title. Once it is ruled out, the widget is a
  // QCheckBox or a QPushButton, so the cast to QAbstractButton holds.
  std::string Text() const override {
    if (group_ != nullptr) return FromQt(group_->title);
    return FromQt(static_cast<QAbstractButton*>(widget)->text());
  }
  void SetText(const std::string& text) override {
    if (group_ != nullptr) {
      group_->title = ToQt(text);
      group_->update();
    }
    else
      static_cast<QAbstractButton*>(widget)->setText(ToQt(text));
  }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM, bool& handled) override {
    switch (message) {
      case BM_GETCHECK:
        // Push buttons and group boxes have no check state and answer as unchecked.
        if (check_ == nullptr) return BST_UNCHECKED;
        return check_->checkState() == Qt::Checked ? BST_CHECKED
               : check_->checkState() == Qt::PartiallyChecked ? BST_INDETERMINATE
                                                              : BST_UNCHECKED;
      case BM_SETCHECK:
        if (check_ != nullptr) {
          Quiet q(*this);
          // BST_INDETERMINATE counts only for a three-state box and unchecks a two-state one.
          // Passing PartiallyChecked regardless would make QCheckBox switch itself to three
          // states.
          check_->setCheckState(wParam == BST_CHECKED        ? Qt::Checked
                                : wParam == BST_INDETERMINATE && check_->isTristate() ? Qt::PartiallyChecked
                                                                                      : Qt::Unchecked);
        }
        return 0;
      case BM_GETSTATE:
        return (check_ != nullptr ? Handle(BM_GETCHECK, 0, 0, handled) : 0) |
               (static_cast<QAbstractButton*>(widget)->isDown() ? 0x4 : 0);
      case BM_SETSTATE:
        if (group_ == nullptr) static_cast<QAbstractButton*>(widget)->setDown(wParam != 0);
        return 0;
      case BM_SETSTYLE:
        if (push_ != nullptr) {
          push_->setDefault((wParam & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
          // IsPushButton reads the type bits from style, so they must follow the change. The
          // remaining style bits are kept.
          style = (style & ~BS_TYPEMASK) | (static_cast<DWORD>(wParam) & BS_TYPEMASK);
        }
        return 0;
      case BM_CLICK:
        // As a click: the button notifies its parent (a disabled one does nothing).
        if (group_ == nullptr && widget->isEnabled()) static_cast<QAbstractButton*>(widget)->click();
        return 0;
      default:
        handled = false;
        return 0;
    }
  }

 private:
  QPushButton* push_ = nullptr;
  QCheckBox* check_ = nullptr;
  GroupWidget* group_ = nullptr;
};

// An etched line or frame: a shadow line with a light line beside it.
class EtchedWidget final : public QWidget {
 public:
  EtchedWidget(QWidget* host, DWORD kind) : QWidget(host), kind_(kind) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QColor dark = palette().color(QPalette::Dark);
    const QColor light = palette().color(QPalette::Light);
    const int w = width();
    const int h = height();
    // The two lines of a separator lie at offsets 0 and 1, so the widget needs two pixels across
    // to show both.
    if (kind_ == SS_ETCHEDHORZ) {
      p.setPen(dark);
      p.drawLine(0, 0, w - 1, 0);
      p.setPen(light);
      p.drawLine(0, 1, w - 1, 1);
    } else if (kind_ == SS_ETCHEDVERT) {
      p.setPen(dark);
      p.drawLine(0, 0, 0, h - 1);
      p.setPen(light);
      p.drawLine(1, 0, 1, h - 1);
    } else {
      // Light goes first so that dark wins where the rectangles cross. For a width of 10, light
      // spans x = 1 to 9 and dark x = 0 to 8, which leaves the light line just inside at the top
      // left and just outside at the bottom right.
      p.setPen(light);
      p.drawRect(1, 1, w - 2, h - 2);
      p.setPen(dark);
      p.drawRect(0, 0, w - 2, h - 2);
    }
  }

 private:
  DWORD kind_;
};

// ---- statics -----------------------------------------------------------------------------
class StaticControl final : public ControlWindow {
 public:
  StaticControl(QWidget* host, DWORD staticStyle) {
    const DWORD kind = staticStyle & SS_TYPEMASK;
    // The etched kinds return before a label exists, so label_ stays null for them and the methods
    // below have to test it.
    if (kind == SS_ETCHEDHORZ || kind == SS_ETCHEDVERT || kind == SS_ETCHEDFRAME) {
      widget = new EtchedWidget(host, kind);
      return;
    }
    label_ = new QLabel(host);
    // Without this QLabel guesses the format, and a text that contains tags could be shown as rich
    // text instead of literally.
    label_->setTextFormat(Qt::PlainText);
    label_->setFocusPolicy(Qt::NoFocus);
    picture_ = kind == SS_BITMAP || kind == SS_ICON;
    Qt::Alignment align = Qt::AlignTop;
    if (picture_) {
      align = (staticStyle & SS_CENTERIMAGE) != 0 ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignTop);
    } else {
      // A kind other than centre or right is aligned left, and only the plain left, centre and
      // right kinds wrap. The rest stay on one line and are cut at the widget's edge.
      align |= kind == SS_CENTER ? Qt::AlignHCenter : kind == SS_RIGHT ? Qt::AlignRight : Qt::AlignLeft;
      label_->setWordWrap(kind == SS_LEFT || kind == SS_CENTER || kind == SS_RIGHT);
    }
    label_->setAlignment(align);
    widget = label_;
  }

  std::string Text() const override { return text_; }
  // The text is kept for every kind, so Text() returns the bytes as given even where nothing shows
  // them. A picture label must not receive it, because QLabel::setText replaces the pixmap.
  void SetText(const std::string& text) override {
    text_ = text;
    if (label_ != nullptr && !picture_) label_->setText(ToQt(text));
  }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    switch (message) {
      case STM_SETIMAGE:
      case STM_SETICON: {
        // The old handle is returned to the sender and is not released here. With an image type
        // other than bitmap or icon nothing changes, and the current handle comes back.
        const LPARAM previous = image_;
        if (message == STM_SETICON || wParam == IMAGE_BITMAP || wParam == IMAGE_ICON) {
          // The two messages carry the handle in different places: STM_SETICON in wParam,
          // STM_SETIMAGE in lParam with the image type in wParam.
          image_ = message == STM_SETICON ? static_cast<LPARAM>(wParam) : lParam;
          if (label_ != nullptr) {
            const QImage* picture = PictureImage(reinterpret_cast<const void*>(image_));
            // A handle that yields no image sets an empty pixmap, which clears the picture shown
            // before.
            label_->setPixmap(picture != nullptr ? QPixmap::fromImage(*picture) : QPixmap());
          }
        }
        return previous;
      }
      case STM_GETIMAGE:
      case STM_GETICON:
        return image_;
      default:
        handled = false;
        return 0;
    }
  }

 private:
  QLabel* label_ = nullptr;
  bool picture_ = false;
  std::string text_;
  LPARAM image_ = 0;
};

// ---- edits -------------------------------------------------------------------------------
class EditControl final : public ControlWindow {
 public:
  explicit EditControl(QWidget* host, DWORD editStyle) {
    edit_ = new QLineEdit(host);
    edit_->setFrame((editStyle & WS_BORDER) != 0);
    edit_->setReadOnly((editStyle & ES_READONLY) != 0);
    if ((editStyle & ES_PASSWORD) != 0) edit_->setEchoMode(QLineEdit::Password);
    SetLimit(edit_, kDefaultEditLimit);
    widget = edit_;
    // textChanged also fires when the program changes the text, and Quieted() is not asked here,
    // so EN_CHANGE goes out for WM_SETTEXT and EM_REPLACESEL as well as for typing. A parent that
    // sets the text while handling EN_CHANGE gets a nested notification if the text differs.
    QObject::connect(edit_, &QLineEdit::textChanged, [this](const QString&) { Notify(EN_CHANGE); });
  }

  std::string Text() const override { return FromQt(edit_->text()); }
  void SetText(const std::string& text) override { edit_->setText(ToQt(text)); }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    switch (message) {
      case EM_LIMITTEXT:
        SetLimit(edit_, static_cast<int>(wParam));
        return 0;
      case EM_GETLIMITTEXT:
        return GetLimit(edit_);
      case EM_SETSEL:
        // wParam is unsigned, and the signed cast brings -1 back so that Select can recognise it
        // as a request to drop the selection.
        Select(edit_, static_cast<int>(static_cast<std::intptr_t>(wParam)), static_cast<int>(lParam));
        return 0;
      case EM_GETSEL: {
        // Without a selection, selectionStart() is -1, so the cursor position serves as both start
        // and end. With "ell" selected in "hello", start is 1 and end is 4.
        int start = edit_->hasSelectedText() ? static_cast<int>(edit_->selectionStart()) : edit_->cursorPosition();
        int end = start + static_cast<int>(edit_->selectedText().size());
        if (wParam != 0) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(start);
        if (lParam != 0) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(end);
        // The packed result has 16 bits for each end, here 0x00040001 for 1 and 4. The optional
        // DWORD pointers receive the full values, so longer texts should be queried through them.
        return MAKELPARAM(static_cast<WORD>(start), static_cast<WORD>(end));
      }
      case EM_REPLACESEL:
        // insert replaces the selection, or adds at the cursor when there is none, and the result
        // is still put to the length validator.
        edit_->insert(ToQt(Chars(lParam)));
        return 0;
      case EM_SETREADONLY:
        edit_->setReadOnly(wParam != 0);
        return TRUE;
      case WM_CLEAR:
        // Without a selection, del() would remove the character after the cursor, so the test is
        // what makes this message clear selected text only.
        if (edit_->hasSelectedText() && !edit_->isReadOnly()) edit_->del();
        return 0;
      default:
        handled = false;
        return 0;
    }
  }

 private:
  QLineEdit* edit_;
};

// Shared by list and combo boxes: entries with item data, sorted or not.
struct Entries {
  // The texts must already be in Before order for the binary search to work. upper_bound places an
  // equal text after those present: adding "BEE" to "Ant", "bee" gives position 2.
  static int SortedPosition(const std::vector<std::string>& texts, const std::string& text) {
    auto it = std::upper_bound(texts.begin(), texts.end(), text, Before);
    return static_cast<int>(it - texts.begin());
  }
  // LB_FINDSTRING-style search from after `start`, wrapping; -1 when none.
  static int Find(const std::vector<std::string>& texts, int start, const std::string& text, bool exact) {
    const int n = static_cast<int>(texts.size());
    if (n == 0) return -1;
    // A start outside the list counts as -1, which makes the search begin at the first entry.
    if (start < -1 || start >= n) start = -1;
    for (int k = 1; k <= n; ++k) {
      // The entry at start is tried last. With four entries and start 2 the order is 3, 0, 1, 2;
      // with start -1 it is 0, 1, 2, 3.
      const int i = (start + k) % n;
      const std::string& t = texts[static_cast<std::size_t>(i)];
      // Both kinds ignore case. The inexact one compares as many bytes as the sought text has, so
      // it matches beginnings, and an empty text matches the first entry tried.
      const bool match = exact ? ::strcasecmp(t.c_str(), text.c_str()) == 0
                               : ::strncasecmp(t.c_str(), text.c_str(), text.size()) == 0;
      if (match) return i;
    }
    return -1;
  }
};

// ---- list boxes -------------------------------------------------------------------------
class ListControl final : public ControlWindow {
 public:
  ListControl(QWidget* host, DWORD listStyle) {
    list_ = new QListWidget(host);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    list_->setFrameShape((listStyle & WS_BORDER) != 0 ? QFrame::StyledPanel : QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy((listStyle & LBS_DISABLENOSCROLL) != 0 ? Qt::ScrollBarAlwaysOn
                                                                             : Qt::ScrollBarAsNeeded);
    widget = list_;
    QObject::connect(list_, &QListWidget::itemSelectionChanged, [this] {
      // style is read when the signal arrives, not in the constructor, where MakeControl has not
      // set it yet. A list without LBS_NOTIFY reports neither selections nor double clicks.
      if (!Quieted() && (style & LBS_NOTIFY) != 0 && list_->currentRow() >= 0) Notify(LBN_SELCHANGE);
    });
    QObject::connect(list_, &QListWidget::itemDoubleClicked, [this](QListWidgetItem*) {
      if (!Quieted() && (style & LBS_NOTIFY) != 0) Notify(LBN_DBLCLK);
    });
  }

  // A list box shows no caption. The title is stored just so that the text messages return what
  // was set.
  std::string Text() const override { return title_; }
  void SetText(const std::string& text) override { title_ = text; }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    // The messages below move the selection, which makes Qt emit the same signal as a user's
    // click. Quiet covers the whole call so that the handlers above do not report these changes to
    // the parent.
    Quiet q(*this);
    const int count = static_cast<int>(texts_.size());
    // Most messages carry the entry number in wParam, and -1 has a meaning of its own in several
    // of them, so it is read as signed. Messages that put something else there do not use this
    // value.
    const int index = static_cast<int>(static_cast<std::intptr_t>(wParam));
    switch (message) {
      case LB_ADDSTRING: {
        const std::string text = Chars(lParam);
        return Insert((style & LBS_SORT) != 0 ? Entries::SortedPosition(texts_, text) : count, text);
      }
      case LB_INSERTSTRING: {
        // count itself is a valid place, just behind the last entry, and -1 means the same. The
        // sort style is not consulted, so the entry lands exactly where asked.
        if (index < -1 || index > count) return LB_ERR;
        return Insert(index == -1 ? count : index, Chars(lParam));
      }
      case LB_DELETESTRING:
        if (index < 0 || index >= count) return LB_ERR;
        // takeItem hands the item over to the caller, so it has to be deleted here. The widget's
        // rows, texts_ and data_ share one numbering, and each must lose the same index.
        delete list_->takeItem(index);
        texts_.erase(texts_.begin() + index);
        data_.erase(data_.begin() + index);
        return static_cast<LRESULT>(texts_.size());
      case LB_RESETCONTENT:
        list_->clear();
        texts_.clear();
        data_.clear();
        return 0;
      case LB_GETCOUNT:
        return count;
      case LB_SETCURSEL:
        // Clearing the selection answers LB_ERR although it succeeds, as the Windows list box
        // does. The current row is left alone, so the caret keeps its place.
        if (index == -1) {
          list_->clearSelection();
          return LB_ERR;
        }
        if (index < 0 || index >= count) return LB_ERR;
        list_->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
        list_->scrollToItem(list_->item(index));
        return index;
      case LB_GETCURSEL: {
        // Qt's current row is the caret and can exist without being selected, so the selection
        // itself is asked.
        const auto selected = list_->selectedItems();
        return selected.isEmpty() ? LB_ERR : list_->row(selected.front());
      }
      case LB_SETCARETINDEX:
        if (index < 0 || index >= count) return LB_ERR;
        // NoUpdate moves the current row without touching the selection, which keeps caret and
        // selection separate.
        list_->setCurrentRow(index, QItemSelectionModel::NoUpdate);
        return LB_OKAY;
      case LB_GETCARETINDEX: {
        const auto selected = list_->selectedItems();
        // The selected row comes first, then the current row. A list with neither answers 0 and
        // not an error.
        if (!selected.isEmpty()) return list_->row(selected.front());
        return list_->currentRow() >= 0 ? list_->currentRow() : 0;
      }
      case LB_GETTOPINDEX: {
        // The row under a point just inside the viewport's corner is the topmost visible one. An
        // empty list has no item there and answers 0.
        const QModelIndex top = list_->indexAt(QPoint(1, 1));
        return top.isValid() ? top.row() : 0;
      }
      case LB_SETTOPINDEX:
        if (index < 0 || index >= count) return LB_ERR;
        list_->scrollToItem(list_->item(index), QAbstractItemView::PositionAtTop);
        return LB_OKAY;
      case LB_GETTEXT: {
        if (index < 0 || index >= count || lParam == 0) return LB_ERR;
        const std::string& t = texts_[static_cast<std::size_t>(index)];
        // The caller's buffer must hold the text and its terminating null: "abc" writes 4 bytes
        // and returns 3. LB_GETTEXTLEN also returns the length without the null.
        std::memcpy(reinterpret_cast<char*>(lParam), t.c_str(), t.size() + 1);
        return static_cast<LRESULT>(t.size());
      }
      case LB_GETTEXTLEN:
        if (index < 0 || index >= count) return LB_ERR;
        return static_cast<LRESULT>(texts_[static_cast<std::size_t>(index)].size());
      case LB_FINDSTRING:
      case LB_FINDSTRINGEXACT: {
        const int found = Entries::Find(texts_, index, Chars(lParam), message == LB_FINDSTRINGEXACT);
        return found < 0 ? LB_ERR : found;
      }
      case LB_SELECTSTRING: {
        const int found = Entries::Find(texts_, index, Chars(lParam), false);
        if (found < 0) return LB_ERR;
        // The selection moves only after a match, so a failed search leaves the old one in place.
        list_->setCurrentRow(found, QItemSelectionModel::ClearAndSelect);
        return found;
      }
      case LB_GETITEMDATA:
        if (index < 0 || index >= count) return LB_ERR;
        return data_[static_cast<std::size_t>(index)];
      case LB_SETITEMDATA:
        if (index < 0 || index >= count) return LB_ERR;
        data_[static_cast<std::size_t>(index)] = lParam;
        return LB_OKAY;
      default:
        handled = false;
        return 0;
    }
  }

 private:
  // Puts one entry into the widget, texts_ and data_ at the same index, with item data 0 until
  // LB_SETITEMDATA sets it. The position must lie between 0 and the current count, which the
  // callers ensure.
  LRESULT Insert(int at, const std::string& text) {
    list_->insertItem(at, ToQt(text));
    texts_.insert(texts_.begin() + at, text);
    data_.insert(data_.begin() + at, 0);
    return at;
  }

  QListWidget* list_;
  std::vector<std::string> texts_;  // the entries' bytes, as given
  std::vector<LPARAM> data_;
  std::string title_;
};

// ---- combo boxes ------------------------------------------------------------------------
// A drop-down combo box as the system lays it out: a button as wide as a
// scroll bar (17 px) and the edit field from just inside the border up to it.
// The application's style takes a wider button and a wider gap, which would
// cut texts that the template's width holds.
class DropDownStyle final : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget) const override {
    QRect r = QProxyStyle::subControlRect(control, option, sub, widget);
    // Other controls and right-to-left layouts keep the base style's rectangles, since the
    // arithmetic below assumes the button is on the right.
    if (control != CC_ComboBox || option->direction != Qt::LeftToRight) return r;
    if (sub == SC_ComboBoxArrow) {
      // The right edge stays and the left one moves in. With the right edge at 99 the left becomes
      // 83, and 83 to 99 is 17 pixels. A button already narrower is left as it is.
      if (r.width() > kButtonWidth) r.setLeft(r.right() - kButtonWidth + 1);
    } else if (sub == SC_ComboBoxEditField) {
      // Asking through this override gives the button after narrowing, so the edit field can grow
      // into the space gained.
      const QRect button = subControlRect(control, option, SC_ComboBoxArrow, widget);
      // min and max here can widen the base rectangle but not shrink it. In a box starting at 0
      // with the button at 83, the field reaches at least from 1 to 82.
      r.setLeft(std::min(r.left(), option->rect.left() + 1));
      if (button.isValid()) r.setRight(std::max(r.right(), button.left() - 1));
    }
    return r;
  }

 private:
  static constexpr int kButtonWidth = 17;
};

QStyle* DropDownBoxStyle() {
  // Setting a style on a widget does not transfer ownership, so one instance can serve all the
  // boxes. The QPointer turns null when the application deletes the style, and a later call then
  // creates a new one instead of returning a dangling pointer.
  static QPointer<QStyle> style;  // one per application, which owns it
  if (style.isNull()) {
    // The style is built by name, which gives the proxy a base of its own. A proxy made from the
    // application's style object would take ownership of that object.
    style = new DropDownStyle(QApplication::style()->name());
    style->setParent(QCoreApplication::instance());
  }
  return style;
}

class ComboControl final : public ControlWindow {
 public:
  ComboControl(QWidget* host, DWORD comboStyle) {
    combo_ = new QComboBox(host);
    const DWORD kind = comboStyle & 0x3;
    // CBS_SIMPLE is treated like CBS_DROPDOWN, as a drop-down box with an edit field. Other kinds
    // have no line edit, so uses of lineEdit() below depend on editable_.
    editable_ = kind == CBS_DROPDOWN || kind == CBS_SIMPLE;
    if (editable_) combo_->setStyle(DropDownBoxStyle());
    combo_->setEditable(editable_);
    // By default Enter would add the typed text as a new entry in the widget alone, and its rows
    // would no longer match texts_ and data_.
    combo_->setInsertPolicy(QComboBox::NoInsert);
    if (editable_) {
      // Editable Qt combo boxes complete typed text from their entries by default. Removing the
      // completer leaves the text as the user typed it.
      combo_->setCompleter(nullptr);
      // A limit of 0 turns into the practically unlimited one in SetLimit, so a combo box starts
      // without the default limit of a plain edit.
      SetLimit(combo_->lineEdit(), 0);
      // textEdited, unlike textChanged, is emitted for the user's editing and not when the program
      // sets the text.
      QObject::connect(combo_->lineEdit(), &QLineEdit::textEdited, [this](const QString&) {
        if (!Quieted()) Notify(CBN_EDITCHANGE);
      });
    }
    widget = combo_;
    // activated comes from a user's choice, even when the same entry is picked again, and not from
    // setCurrentIndex.
    QObject::connect(combo_, &QComboBox::activated, [this](int) {
      if (!Quieted()) Notify(CBN_SELCHANGE);
    });
  }

  bool PopupOpen() const override { return combo_->view() != nullptr && combo_->view()->isVisible(); }

  std::string Text() const override {
    return FromQt(editable_ ? combo_->lineEdit()->text() : combo_->currentText());
  }
  void SetText(const std::string& text) override {
    Quiet q(*this);
    if (editable_) {
      combo_->setEditText(ToQt(text));
    } else {
      // Without an edit field, setting the text means choosing the entry equal to it apart from
      // case. If there is none, Find returns -1, which leaves the box with nothing chosen.
      combo_->setCurrentIndex(Entries::Find(texts_, -1, text, true));
    }
  }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    Quiet q(*this);
    const int count = static_cast<int>(texts_.size());
    const int index = static_cast<int>(static_cast<std::intptr_t>(wParam));
    switch (message) {
      case CB_ADDSTRING: {
        const std::string text = Chars(lParam);
        return Insert((style & CBS_SORT) != 0 ? Entries::SortedPosition(texts_, text) : count, text);
      }
      case CB_INSERTSTRING:
        if (index < -1 || index > count) return CB_ERR;
        return Insert(index == -1 ? count : index, Chars(lParam));
      case CB_DELETESTRING: {
        if (index < 0 || index >= count) return CB_ERR;
        // Removing an entry can change the current index and with it the edit field, so the text
        // is saved first and put back after the removal.
        const QString edit = editable_ ? combo_->lineEdit()->text() : QString();
        combo_->removeItem(index);
        texts_.erase(texts_.begin() + index);
        data_.erase(data_.begin() + index);
        if (editable_) combo_->setEditText(edit);  // the edit field keeps its text
        return static_cast<LRESULT>(texts_.size());
      }
      case CB_RESETCONTENT:
        combo_->clear();
        texts_.clear();
        data_.clear();
        if (editable_) combo_->setEditText(QString());
        return 0;
      case CB_GETCOUNT:
        return count;
      case CB_SETCURSEL:
        // An index out of range, -1 included, empties the choice and the edit field, and the
        // answer is CB_ERR even when clearing was the purpose.
        if (index < 0 || index >= count) {
          combo_->setCurrentIndex(-1);
          if (editable_) combo_->setEditText(QString());
          return CB_ERR;
        }
        combo_->setCurrentIndex(index);
        if (editable_) {
          combo_->setEditText(ToQt(texts_[static_cast<std::size_t>(index)]));
          combo_->lineEdit()->setCursorPosition(0);  // the text shows from its start
        }
        return index;
      case CB_GETCURSEL:
        return combo_->currentIndex() >= 0 ? combo_->currentIndex() : CB_ERR;
      case CB_GETLBTEXT: {
        if (index < 0 || index >= count || lParam == 0) return CB_ERR;
        const std::string& t = texts_[static_cast<std::size_t>(index)];
        std::memcpy(reinterpret_cast<char*>(lParam), t.c_str(), t.size() + 1);
        return static_cast<LRESULT>(t.size());
      }
      case CB_GETLBTEXTLEN:
        if (index < 0 || index >= count) return CB_ERR;
        return static_cast<LRESULT>(texts_[static_cast<std::size_t>(index)].size());
      case CB_FINDSTRING:
      case CB_FINDSTRINGEXACT: {
        const int found = Entries::Find(texts_, index, Chars(lParam), message == CB_FINDSTRINGEXACT);
        return found < 0 ? CB_ERR : found;
      }
      case CB_SELECTSTRING: {
        const int found = Entries::Find(texts_, index, Chars(lParam), false);
        if (found < 0) return CB_ERR;
        // Going through CB_SETCURSEL also updates the edit field and returns the index chosen.
        return Handle(CB_SETCURSEL, static_cast<WPARAM>(found), 0, handled);
      }
      case CB_GETITEMDATA:
        if (index < 0 || index >= count) return CB_ERR;
        return data_[static_cast<std::size_t>(index)];
      case CB_SETITEMDATA:
        if (index < 0 || index >= count) return CB_ERR;
        data_[static_cast<std::size_t>(index)] = lParam;
        return CB_OKAY;
      case CB_LIMITTEXT:
        if (!editable_) return CB_ERR;
        SetLimit(combo_->lineEdit(), index);
        return TRUE;
      case CB_SETEDITSEL:
        if (!editable_) return CB_ERR;
        // Start and end share lParam as signed 16-bit halves, so 0xFFFF reads as -1. An lParam of
        // 0xFFFF0000 means start 0 and end -1, which selects the whole text.
        Select(combo_->lineEdit(), static_cast<short>(LOWORD(static_cast<std::uintptr_t>(lParam))),
               static_cast<short>(HIWORD(static_cast<std::uintptr_t>(lParam))));
        return TRUE;
      case CB_SHOWDROPDOWN:
        if (wParam != 0)
          combo_->showPopup();
        else
          combo_->hidePopup();
        return TRUE;
      case CB_GETDROPPEDSTATE:
        return PopupOpen() ? TRUE : FALSE;
      case WM_CLEAR:
        // As in the edit control, del() without a selection would remove the next character.
        if (editable_ && combo_->lineEdit()->hasSelectedText()) combo_->lineEdit()->del();
        return 0;
      default:
        handled = false;
        return 0;
    }
  }

 private:
  LRESULT Insert(int at, const std::string& text) {
    // Qt may choose the first entry added to an empty box and copy it into the edit field, so both
    // the text and the choice are noted before the insertion.
    const QString edit = editable_ ? combo_->lineEdit()->text() : QString();
    const int current = combo_->currentIndex();
    combo_->insertItem(at, ToQt(text));
    texts_.insert(texts_.begin() + at, text);
    data_.insert(data_.begin() + at, 0);
    // Adding never selects: the first entry of an empty box is not chosen by it.
    if (current < 0) combo_->setCurrentIndex(-1);
    // This has to follow the index reset above, because setting the index to -1 empties the edit
    // field.
    if (editable_) combo_->setEditText(edit);
    return at;
  }

  QComboBox* combo_;
  bool editable_ = false;
  std::vector<std::string> texts_;
  std::vector<LPARAM> data_;
};

// ---- trackbars ----------------------------------------------------------------------------
class SliderControl final : public ControlWindow {
 public:
  SliderControl(QWidget* host, DWORD sliderStyle) {
    slider_ = new QSlider((sliderStyle & TBS_VERT) != 0 ? Qt::Vertical : Qt::Horizontal, host);
    slider_->setRange(0, 100);
    slider_->setSingleStep(1);
    slider_->setPageStep(20);
    slider_->setTickPosition((sliderStyle & TBS_NOTICKS) != 0 ? QSlider::NoTicks : QSlider::TicksBelow);
    widget = slider_;
    // Keys are the trackbar's own: Page Up lowers the position, as on Windows.
    slider_->installEventFilter(&keys_);
    // The filter uses owner without testing it, so it must be set before the slider receives its
    // first event.
    keys_.owner = this;
    // Qt emits actionTriggered before the valueChanged it leads to. Storing the action lets the
    // next handler tell the parent whether a step, a page or a drag moved the thumb.
    QObject::connect(slider_, &QSlider::actionTriggered, [this](int action) { action_ = action; });
    QObject::connect(slider_, &QSlider::valueChanged, [this](int) {
      if (Quieted()) return;
      Scroll(CodeFor(action_));
    });
    // The end of a drag takes two messages in this order: the final position, then the end of the
    // scroll. Clicks on the channel do not come through here and are ended by the event filter.
    QObject::connect(slider_, &QSlider::sliderReleased, [this] {
      if (Quieted()) return;
      Scroll(TB_THUMBPOSITION);
      Scroll(TB_ENDTRACK);
      released_ = true;
    });
    QObject::connect(slider_, &QSlider::sliderPressed, [this] { released_ = false; });
  }

  std::string Text() const override { return title_; }
  void SetText(const std::string& text) override { title_ = text; }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    Quiet q(*this);
    // The trackbar messages handled here carry their value in lParam.
    const int value = static_cast<int>(lParam);
    switch (message) {
      case TBM_GETPOS:
        return slider_->value();
      case TBM_SETPOS:
        // QSlider limits the value to its range. The valueChanged it emits finds the control
        // quiet, so the parent gets no scroll message for a position it set itself.
        slider_->setValue(value);
        return 0;
      case TBM_GETRANGEMIN:
        return slider_->minimum();
      case TBM_GETRANGEMAX:
        return slider_->maximum();
      case TBM_SETRANGE:
        // Both limits are signed 16-bit halves: lParam 0x0064FFF6 sets the range from -10 to 100.
        // TBM_SETRANGEMIN and TBM_SETRANGEMAX take a full int each.
        slider_->setRange(static_cast<short>(LOWORD(static_cast<std::uintptr_t>(lParam))),
                          static_cast<short>(HIWORD(static_cast<std::uintptr_t>(lParam))));
        return 0;
      case TBM_SETRANGEMIN:
        slider_->setMinimum(value);
        return 0;
      case TBM_SETRANGEMAX:
        slider_->setMaximum(value);
        return 0;
      case TBM_SETLINESIZE: {
        const int old = slider_->singleStep();
        slider_->setSingleStep(value);
        return old;
      }
      case TBM_GETLINESIZE:
        return slider_->singleStep();
      case TBM_SETPAGESIZE: {
        const int old = slider_->pageStep();
        slider_->setPageStep(value);
        return old;
      }
      case TBM_GETPAGESIZE:
        return slider_->pageStep();
      default:
        (void)wParam;
        handled = false;
        return 0;
    }
  }

  // Tells the parent of a scroll step, with the control's handle in lParam. Only the two thumb
  // codes carry the position, cut to 16 bits; with the others it is 0, and the parent has to ask
  // for it with TBM_GETPOS.
  void Scroll(WORD code) {
    const UINT message = slider_->orientation() == Qt::Horizontal ? WM_HSCROLL : WM_VSCROLL;
    const WORD pos = code == TB_THUMBTRACK || code == TB_THUMBPOSITION ? static_cast<WORD>(slider_->value()) : 0;
    SendMessageA(parent, message, MAKEWPARAM(code, pos), static_cast<LPARAM>(hwnd));
  }

  // A key moves the position by the trackbar's rules; its release ends the scroll.
  bool Key(QKeyEvent* e, bool press) {
    int delta = 0;
    WORD code = 0;
    int target = slider_->value();
    switch (e->key()) {
      // Left and Up lower the position while Right and Down raise it, whichever way the slider is
      // oriented.
      case Qt::Key_Left:
      case Qt::Key_Up:
        delta = -slider_->singleStep();
        code = TB_LINEUP;
        break;
      case Qt::Key_Right:
      case Qt::Key_Down:
        delta = slider_->singleStep();
        code = TB_LINEDOWN;
        break;
      case Qt::Key_PageUp:
        delta = -slider_->pageStep();
        code = TB_PAGEUP;
        break;
      case Qt::Key_PageDown:
        delta = slider_->pageStep();
        code = TB_PAGEDOWN;
        break;
      case Qt::Key_Home:
        // Home and End replace the target and leave delta at 0, so the shared addition further
        // down does not disturb them.
        target = slider_->minimum();
        code = TB_TOP;
        break;
      case Qt::Key_End:
        target = slider_->maximum();
        code = TB_BOTTOM;
        break;
      default:
        // False makes the event filter pass the key on, so keys such as Tab keep their usual
        // effect.
        return false;
    }
    if (!press) {
      // Holding a key down produces auto-repeated releases between the presses. Skipping them
      // gives many step codes but a single TB_ENDTRACK when the key is let go.
      if (!e->isAutoRepeat()) Scroll(TB_ENDTRACK);
      return true;
    }
    // At 95 with a page step of 20 in a range of 0 to 100, the target of 115 becomes 100.
    target = std::clamp(target + delta, slider_->minimum(), slider_->maximum());
    {
      // Without this, valueChanged would send a second scroll message, with a code taken from an
      // earlier mouse action. The right code is sent once below, even if the position was already
      // at its limit.
      Quiet q(*this);
      slider_->setValue(target);
    }
    Scroll(code);
    return true;
  }

 private:
  static WORD CodeFor(int action) {
    switch (action) {
      case QAbstractSlider::SliderSingleStepAdd: return TB_LINEDOWN;
      case QAbstractSlider::SliderSingleStepSub: return TB_LINEUP;
      case QAbstractSlider::SliderPageStepAdd: return TB_PAGEDOWN;
      case QAbstractSlider::SliderPageStepSub: return TB_PAGEUP;
      case QAbstractSlider::SliderToMinimum: return TB_TOP;
      case QAbstractSlider::SliderToMaximum: return TB_BOTTOM;
      // Other actions, above all SliderMove while the thumb is dragged, count as tracking.
      default: return TB_THUMBTRACK;
    }
  }

  struct KeyFilter final : QObject {
    SliderControl* owner = nullptr;
    bool eventFilter(QObject*, QEvent* e) override {
      // A true result from Key consumes the event, so QSlider's own key handling does not move the
      // position a second time.
      if (e->type() == QEvent::KeyPress) return owner->Key(static_cast<QKeyEvent*>(e), true);
      if (e->type() == QEvent::KeyRelease) return owner->Key(static_cast<QKeyEvent*>(e), false);
      if (e->type() == QEvent::MouseButtonRelease && !owner->slider_->isSliderDown()) {
        // A click on the channel (a page step) ends with the release too.
        owner->released_ = true;
        // The filter runs before the slider has handled the release, so the end message is queued
        // to arrive after that. Using the slider as context drops the call if the slider is
        // destroyed first.
        QMetaObject::invokeMethod(owner->slider_, [o = owner] { o->Scroll(TB_ENDTRACK); }, Qt::QueuedConnection);
      }
      return false;
    }
  };

  QSlider* slider_;
  KeyFilter keys_;
  int action_ = QAbstractSlider::SliderNoAction;
  bool released_ = true;
  std::string title_;
};

// ---- progress bars ------------------------------------------------------------------------
class ProgressWidget final : public QWidget {
 public:
  explicit ProgressWidget(QWidget* parent) : QWidget(parent) {}
  int lower = 0, upper = 100, pos = 0, step = 10;
  // CLR_DEFAULT stands for "take the palette's colour" when painting, and sending it again returns
  // to that.
  COLORREF bar = CLR_DEFAULT, background = CLR_DEFAULT;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QRect all = rect();
    p.fillRect(all, background == CLR_DEFAULT ? palette().color(QPalette::Window).darker(105) : ToColor(background));
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(all.adjusted(0, 0, -1, -1));
    const QRect inner = all.adjusted(1, 1, -1, -1);
    // An empty or reversed range, or a position at the lower end, draws no bar, and the first test
    // also keeps the divisor below positive.
    if (upper > lower && pos > lower) {
      // The product is formed in 64 bits because ranges can be large: a width of 500 times a
      // position of 10000000 does not fit an int. With an inner width of 198 and position 25 in 0
      // to 100, the bar is 49 pixels wide.
      const int width = static_cast<int>(static_cast<long long>(inner.width()) * (pos - lower) / (upper - lower));
      p.fillRect(QRect(inner.left(), inner.top(), width, inner.height()),
                 bar == CLR_DEFAULT ? palette().color(QPalette::Highlight) : ToColor(bar));
    }
  }
};

class ProgressControl final : public ControlWindow {
 public:
  explicit ProgressControl(QWidget* host) {
    bar_ = new ProgressWidget(host);
    widget = bar_;
  }

  std::string Text() const override { return title_; }
  void SetText(const std::string& text) override { title_ = text; }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    const int w = static_cast<int>(static_cast<std::intptr_t>(wParam));
    // Messages that change what is drawn leave the switch with the previous value in result and
    // reach the update() below. Queries and the step size return at once, as nothing has to be
    // repainted.
    LRESULT result = 0;
    switch (message) {
      case PBM_SETRANGE:
        result = MAKELPARAM(static_cast<WORD>(bar_->lower), static_cast<WORD>(bar_->upper));
        SetRange(static_cast<short>(LOWORD(static_cast<std::uintptr_t>(lParam))),
                 static_cast<short>(HIWORD(static_cast<std::uintptr_t>(lParam))));
        break;
      case PBM_SETRANGE32:
        result = MAKELPARAM(static_cast<WORD>(bar_->lower), static_cast<WORD>(bar_->upper));
        SetRange(w, static_cast<int>(lParam));
        break;
      case PBM_GETRANGE:
        if (lParam != 0) {
          // lParam points to two ints, the lower limit first. The return value is just one of
          // them, the lower one for a nonzero wParam.
          reinterpret_cast<int*>(lParam)[0] = bar_->lower;
          reinterpret_cast<int*>(lParam)[1] = bar_->upper;
        }
        return wParam != 0 ? bar_->lower : bar_->upper;
      case PBM_SETPOS:
        result = bar_->pos;
        bar_->pos = std::clamp(w, bar_->lower, bar_->upper);
        break;
      case PBM_DELTAPOS:
        result = bar_->pos;
        bar_->pos = std::clamp(bar_->pos + w, bar_->lower, bar_->upper);
        break;
      case PBM_GETPOS:
        return bar_->pos;
      case PBM_SETSTEP:
        result = bar_->step;
        bar_->step = w;
        return result;
      case PBM_STEPIT:
        result = bar_->pos;
        // With step 10 in a range of 0 to 100, 90 goes to 100 and stays there, while 95 goes to
        // 105 and starts over at 5.
        bar_->pos += bar_->step;
        // Past the end it starts over, as the control does.
        if (bar_->pos > bar_->upper) bar_->pos = bar_->lower + (bar_->pos - bar_->upper);
        // The mirror case for a negative step: from 5 with step -10 the position reaches -5 and
        // continues at 95.
        if (bar_->pos < bar_->lower) bar_->pos = bar_->upper - (bar_->lower - bar_->pos);
        break;
      case PBM_SETBARCOLOR:
        result = bar_->bar;
        bar_->bar = static_cast<COLORREF>(lParam);
        break;
      case PBM_SETBKCOLOR:
        result = bar_->background;
        bar_->background = static_cast<COLORREF>(lParam);
        break;
      case PBM_GETBARCOLOR:
        return bar_->bar;
      case PBM_GETBKCOLOR:
        return bar_->background;
      default:
        handled = false;
        return 0;
    }
    bar_->update();
    return result;
  }

 private:
  void SetRange(int lower, int upper) {
    bar_->lower = lower;
    bar_->upper = upper;
    // A position outside the new range is pulled in: 80 becomes 50 when the range shrinks to 0 to
    // 50. The limits are stored as given, but std::clamp needs them in order, hence min and max.
    bar_->pos = std::clamp(bar_->pos, std::min(lower, upper), std::max(lower, upper));
  }

  ProgressWidget* bar_;
  std::string title_;
};

// A window class the layer does not draw: a blank widget keeps its place.
class BlankControl final : public ControlWindow {
 public:
  explicit BlankControl(QWidget* host) { widget = new QWidget(host); }
  std::string Text() const override { return text_; }
  void SetText(const std::string& text) override { text_ = text; }
  LRESULT Handle(UINT, WPARAM, LPARAM, bool& handled) override {
    // Nothing is handled here, so Proc's common part answers for text, visibility, enabling and
    // focus.
    handled = false;
    return 0;
  }

 private:
  std::string text_;
};

}  // namespace

ControlWindow::~ControlWindow() = default;

// Packs the control's id, cut to 16 bits, and the code into WM_COMMAND. SendMessageA returns after
// the parent has handled it, so the parent may send messages back to this control while the Qt
// signal is still being delivered.
void ControlWindow::Notify(WORD code) {
  if (parent != 0) SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code), static_cast<LPARAM>(hwnd));
}

// The class must be tested as well, because the same low style bits mean something else for other
// classes.
bool ControlWindow::IsPushButton() const {
  const DWORD kind = style & BS_TYPEMASK;
  return ClassIs(className, WC_BUTTONA) && (kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON);
}

// The control's own Handle goes first. It claims a message by leaving handled true, and its
// default branch clears the flag so that the handling common to all controls runs here.
LRESULT ControlWindow::Proc(UINT message, WPARAM wParam, LPARAM lParam) {
  bool handled = true;
  const LRESULT result = Handle(message, wParam, lParam, handled);
  if (handled) return result;
  switch (message) {
    case WM_SETTEXT: {
      // Text set by message is not a user action, so the signal handlers that test Quieted() must
      // not report it.
      Quiet q(*this);
      SetText(Chars(lParam));
      return TRUE;
    }
    case WM_GETTEXT:
      return CopyText(Text(), reinterpret_cast<char*>(lParam), static_cast<std::size_t>(wParam));
    case WM_GETTEXTLENGTH:
      // Text() is a std::string, so the length is in bytes, without the terminating null.
      return static_cast<LRESULT>(Text().size());
    case WM_ENABLE:
      widget->setEnabled(wParam != 0);
      return 0;
    case WM_SHOWWINDOW:
      widget->setVisible(wParam != 0);
      return 0;
    case WM_LAYER_REDRAW:
      // A nonzero wParam paints before the call returns. Otherwise the repaint is queued, and Qt
      // may merge it with others.
      if (wParam != 0)
        widget->repaint();
      else
        widget->update();
      return 0;
    case WM_LAYER_SETFOCUS:
      widget->setFocus(Qt::OtherFocusReason);
      NoteFocusWindow(hwnd);
      return 0;
    case WM_LAYER_ISICONIC:
      return FALSE;
    case WM_LAYER_GETRECT: {
      auto* rect = reinterpret_cast<RECT*>(lParam);
      if (rect == nullptr) return 0;
      QRect r = widget->rect();
      // A zero wParam asks for screen coordinates. Otherwise the rectangle stays relative to the
      // widget, with its origin at 0, 0. RECT's right and bottom are exclusive, so they are
      // computed from the size: a left of 20 and a width of 100 give 120, where QRect::right()
      // would say 119.
      if (wParam == 0) r.moveTopLeft(widget->mapToGlobal(QPoint(0, 0)));
      *rect = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
      return 0;
    }
    case WM_LAYER_WIDGET:
      return reinterpret_cast<LRESULT>(widget);
    default:
      return 0;
  }
}

// Builds the control for one template item: it picks the type by class name, fills in the shared
// fields, places the widget, registers a window handle and then sets text and state. The widget is
// a Qt child of the given parent, while the returned object belongs to the caller.
std::unique_ptr<ControlWindow> MakeControl(const DialogItem& item, QWidget* parent, HWND parentHwnd,
                                     const CSize& baseUnits) {
  std::unique_ptr<ControlWindow> c;
  const std::string& cls = item.className;
  if (ClassIs(cls, WC_BUTTONA)) {
    c = std::make_unique<ButtonControl>(parent, item.style);
  } else if (ClassIs(cls, WC_STATICA)) {
    c = std::make_unique<StaticControl>(parent, item.style);
  } else if (ClassIs(cls, WC_EDITA)) {
    c = std::make_unique<EditControl>(parent, item.style);
  } else if (ClassIs(cls, WC_LISTBOXA)) {
    c = std::make_unique<ListControl>(parent, item.style);
  } else if (ClassIs(cls, WC_COMBOBOXA)) {
    c = std::make_unique<ComboControl>(parent, item.style);
  } else if (ClassIs(cls, TRACKBAR_CLASSA)) {
    c = std::make_unique<SliderControl>(parent, item.style);
  } else if (ClassIs(cls, PROGRESS_CLASSA)) {
    c = std::make_unique<ProgressControl>(parent);
  } else {
    c = std::make_unique<BlankControl>(parent);
  }
  // The constructors have already connected their signals, but those handlers read these members
  // when a signal arrives, so setting them here is early enough.
  c->parent = parentHwnd;
  c->id = item.id;
  c->style = item.style;
  c->className = cls;

  const CRect r = DialogUnitsToPixels(baseUnits, item.x, item.y, item.cx, item.cy);
  int height = r.Height();
  if (ClassIs(cls, WC_COMBOBOXA)) {
    // The template's height includes the drop-down list; the box itself is one line.
    const int line = c->widget->sizeHint().height();
    // With a template height of 120 pixels and a size hint of 24, the box becomes 24 high and the
    // other 96 are left to the list.
    height = std::min(height, line);
    const int itemHeight = std::max(1, c->widget->fontMetrics().height() + 2);
    // Those 96 pixels at 18 per entry give 5 visible entries. The lower bounds of 1 avoid a
    // division by zero and a list without rows.
    static_cast<QComboBox*>(c->widget)->setMaxVisibleItems(std::max(1, (r.Height() - height) / itemHeight));
  }
  c->widget->setGeometry(r.left, r.top, r.Width(), height);
  if ((item.exStyle & WS_EX_STATICEDGE) != 0 || (item.exStyle & WS_EX_CLIENTEDGE) != 0) {
    // The cast gives null for widgets that are not QFrames, such as buttons and line edits, so
    // they keep their look. Labels and list boxes get the sunken edge.
    if (auto* frame = qobject_cast<QFrame*>(c->widget)) frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  }
  // A control without WS_TABSTOP leaves the Tab order but still takes the focus on a click. Edits,
  // combo boxes and list boxes keep Qt's policy, and a widget that takes no focus stays that way.
  if ((item.style & WS_TABSTOP) == 0 && c->widget->focusPolicy() != Qt::NoFocus && !ClassIs(cls, WC_EDITA) &&
      !ClassIs(cls, WC_COMBOBOXA) && !ClassIs(cls, WC_LISTBOXA))
    c->widget->setFocusPolicy(Qt::ClickFocus);

  WindowCreateInfo info;
  info.className = cls;
  info.title = item.text;
  info.topLevel = false;
  info.parent = parentHwnd;
  info.id = item.id;
  info.textByMessage = true;
  info.crossProcess = false;
  info.enabled = (item.style & WS_DISABLED) == 0;
  info.visible = true;
  ControlWindow* raw = c.get();
  // The procedure holds a plain pointer, which stays valid when the unique_ptr is moved to the
  // caller. The object must therefore live as long as messages can reach this window.
  info.proc = [raw](HWND, UINT message, WPARAM wParam, LPARAM lParam) { return raw->Proc(message, wParam, lParam); };
  // The handle has to be known before the text is set below, because an edit control then sends
  // EN_CHANGE with hwnd in lParam.
  c->hwnd = CreateLayerWindow(info);
  // Stores the handle on the widget, so it can be found again from the QWidget alone.
  c->widget->setProperty(kHwndProperty, static_cast<uint>(c->hwnd));
  {
    // The template's text; for a combo box it is not an entry.
    if (!ClassIs(cls, WC_COMBOBOXA)) c->SetText(item.text);
  }
  c->widget->setEnabled(info.enabled);
  return c;
}

}  // namespace mfc_layer
