// The kit's dialogs and controls, drawn with Qt's style into the back buffer.
#include "dxkit/dxutgui.h"
#include "kit_internal.h"

#include "win/window.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionSlider>

#include <algorithm>
#include <map>
#include <utility>

using dxkit::testing::Fault;

// Draws one dialog's controls; positions are relative to the dialog.
class DXUTPainter {
 public:
  // The painter stays active on the target image until this object is destroyed, so the image has
  // to outlive it. The translation moves the origin to the dialog's corner, so controls draw at
  // their own coordinates without adding the dialog's position.
  DXUTPainter(QImage& target, const CDXUTDialog& dialog) : painter_(&target), dialog_(dialog) {
    painter_.setRenderHint(QPainter::Antialiasing, false);
    painter_.setRenderHint(QPainter::TextAntialiasing, false);
    painter_.translate(dialog.GetX(), dialog.GetY());
  }
  QPainter& painter() { return painter_; }
  QStyle* style() { return QApplication::style(); }
  // An index the dialog has no font for falls back to font 0, which the dialog's constructor adds.
  // The weight is clamped to 100 to 900, so a weight of 0 becomes 100.
  QFont Font(UINT index) const {
    const DXUTFontDesc* desc = dialog_.GetFont(index);
    if (!desc) desc = dialog_.GetFont(0);
    QFont font(QString::fromStdWString(desc->face));
    font.setWeight(static_cast<QFont::Weight>(std::clamp<LONG>(desc->weight, 100, 900)));
    font.setStyleStrategy(QFont::NoAntialias);
    // A height of -16 gives a pixel size of 16 directly; a height of 16 is searched for, and
    // usually ends at a smaller size because the cell is taller than the em.
    if (desc->height < 0) {
      font.setPixelSize(static_cast<int>(-desc->height));
    } else {
      font.setPixelSize(CellFit(font, desc->height));
    }
    return font;
  }
  // A positive height is the character cell's (ascent plus descent), as with
  // the platform's fonts; a negative one the em size. Gives the largest pixel
  // size whose cell fits.
  static int CellFit(QFont font, LONG cell) {
    // The key is taken before the loop resizes the font copy, so it stands for the font as
    // requested. All painters share the cache, and so measure a given font and height once.
    static std::map<std::pair<QString, LONG>, int> cache;  // kit thread only
    const auto key = std::make_pair(font.key(), cell);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // The search starts at the cell height and steps down. For a cell of 14, if sizes 14, 13 and
    // 12 measured 17, 15 and 14, the result would be 12. Size 1 is the floor and is returned
    // unmeasured, also for a height of 0.
    int size = std::max<int>(1, static_cast<int>(cell));
    for (; size > 1; --size) {
      font.setPixelSize(size);
      const QFontMetrics metrics(font);
      if (metrics.ascent() + metrics.descent() <= cell) break;
    }
    cache.emplace(key, size);
    return size;
  }
  // The packed value is alpha, red, green, blue from the top byte down, while QColor takes alpha
  // last: 0x80FF0000 becomes (255, 0, 0, 128).
  static QColor Colour(D3DCOLOR c) {
    return QColor(static_cast<int>((c >> 16) & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>(c & 0xFF), static_cast<int>((c >> 24) & 0xFF));
  }
  // DT_LEFT and DT_TOP are zero and cannot be tested for, so they are what remains when no other
  // flag is set. Centring wins over right or bottom if both are given.
  static int Alignment(DWORD format) {
    int a = 0;
    a |= (format & DT_CENTER) ? Qt::AlignHCenter : (format & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
    a |= (format & DT_VCENTER) ? Qt::AlignVCenter : (format & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
    return a;
  }

 private:
  QPainter painter_;
  const CDXUTDialog& dialog_;
};

namespace {
// The rectangle is relative to the dialog and fits the painter only because of its translation.
QRect Rect(const CDXUTControl& c) { return QRect(c.GetX(), c.GetY(), c.GetWidth(), c.GetHeight()); }

// Fills in what the button, check box, combo box and slider options share. Callers adjust the
// result afterwards, so this has to run before they set a rectangle or state flags of their own.
void InitOption(QStyleOption& o, const CDXUTControl& c, bool over, bool pressed) {
  o.rect = Rect(c);
  o.palette = QApplication::palette();
  o.state = QStyle::State_None;
  if (c.GetEnabled()) o.state |= QStyle::State_Enabled;
  if (over) o.state |= QStyle::State_MouseOver;
  o.state |= pressed ? QStyle::State_Sunken : QStyle::State_Raised;
}
}  // namespace

// ---- CDXUTControl --------------------------------------------------------------------
bool CDXUTControl::HandleMouse(UINT, int, int, WPARAM) { return false; }
void CDXUTControl::Render(DXUTPainter&) {}
// The right and bottom edges are outside: a control at x 10 with width 100 takes 10 to 109.
// Neighbours that touch therefore never both claim a point, and a control of zero size contains
// none.
bool CDXUTControl::ContainsPoint(int x, int y) const {
  return x >= m_x && y >= m_y && x < m_x + m_width && y < m_y + m_height;
}
// The dialog adds the control's ID and the user context, then calls the program's callback before
// this returns.
void CDXUTControl::SendEvent(UINT event) { m_pDialog->SendEvent(event, this); }

// ---- statics and buttons ------------------------------------------------------------
HRESULT CDXUTStatic::SetText(const wchar_t* text) {
  // Null is stored as empty text, so the drawing code needs no check.
  m_strText = text ? text : L"";
  return S_OK;
}

void CDXUTStatic::Render(DXUTPainter& p) {
  QPainter& painter = p.painter();
  painter.setFont(p.Font(m_Element.iFont));
  painter.setPen(DXUTPainter::Colour(m_Element.FontColor));
  painter.drawText(Rect(*this), DXUTPainter::Alignment(m_Element.dwTextFormat),
                   QString::fromStdWString(m_strText));
}

// A press inside arms the button and the release fires it, but only if the pointer is still
// inside. A release outside is taken and cancels the click. This relies on the dialog sending the
// release here wherever the pointer is.
bool CDXUTButton::HandleMouse(UINT msg, int x, int y, WPARAM) {
  const bool inside = ContainsPoint(x, y);
  switch (msg) {
    case WM_LBUTTONDOWN:
    // The second press of a quick pair arrives as a double click in place of a button down.
    // Without this case every second fast click would be lost.
    case WM_LBUTTONDBLCLK:
      if (!inside) return false;
      m_bPressed = true;
      return true;
    case WM_LBUTTONUP:
      if (!m_bPressed) return false;
      // Cleared before OnClicked, so a callback that draws or asks for state finds the button
      // already up.
      m_bPressed = false;
      if (inside) OnClicked();
      return true;
    default: return false;
  }
}

void CDXUTButton::OnClicked() { SendEvent(EVENT_BUTTON_CLICKED); }

void CDXUTButton::Render(DXUTPainter& p) {
  QStyleOptionButton o;
  InitOption(o, *this, m_bMouseOver, m_bPressed);
  o.text = QString::fromStdWString(m_strText);
  // The style lays the text out with these metrics but draws it with the painter's font, so both
  // have to come from the same font.
  o.fontMetrics = QFontMetrics(p.Font(m_Element.iFont));
  p.painter().setFont(p.Font(m_Element.iFont));
  p.style()->drawControl(QStyle::CE_PushButton, &o, &p.painter(), nullptr);
}

void CDXUTCheckBox::OnClicked() {
  // Toggled before the event goes out, so the callback reads the new state.
  m_bChecked = !m_bChecked;
  SendEvent(EVENT_CHECKBOX_CHANGED);
}

// The box is a square as high as the control, at its left; the text follows
// it, left-aligned and centred vertically.
void CDXUTCheckBox::Render(DXUTPainter& p) {
  // For a control of 100 by 20 the side is 20 and the inset 20 / 8 = 2, which gives a 16 by 16 box
  // two pixels in from the left and top. The inset is at least 1, so the box never touches the
  // control's edge.
  const int side = std::min(m_width, m_height);
  const int inset = std::max(1, side / 8);
  QStyleOptionButton o;
  InitOption(o, *this, m_bMouseOver, m_bPressed);
  o.rect = QRect(m_x + inset, m_y + (m_height - side) / 2 + inset, side - 2 * inset, side - 2 * inset);
  // InitOption sets either raised or sunken. An indicator shows its check through On and Off
  // instead, so both are cleared and only a press puts sunken back.
  o.state &= ~(QStyle::State_Sunken | QStyle::State_Raised);
  o.state |= m_bChecked ? QStyle::State_On : QStyle::State_Off;
  if (m_bPressed) o.state |= QStyle::State_Sunken;
  p.style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &o, &p.painter(), nullptr);

  QPainter& painter = p.painter();
  painter.setFont(p.Font(m_Element.iFont));
  painter.setPen(DXUTPainter::Colour(m_Element.FontColor));
  // The text begins after the full square, not after the box, so the inset also serves as the gap
  // between them.
  painter.drawText(QRect(m_x + side, m_y, m_width - side, m_height),
                   DXUTPainter::Alignment(m_Element.dwTextFormat),
                   QString::fromStdWString(m_strText));
}

// ---- combo box ------------------------------------------------------------------------
HRESULT CDXUTComboBox::AddItem(const wchar_t* text, void* data) {
  // Unlike SetText, which turns null into empty text, this refuses null and adds nothing.
  if (!text) return E_INVALIDARG;
  m_Items.push_back(DXUTComboBoxItem{text, data});
  if (m_iSelected < 0) m_iSelected = 0;  // the first item is selected from the start
  return S_OK;
}

// Both indices go back to -1 with the items. GetSelectedItem and Render index the list whenever
// the selection is not negative, without checking it against the size.
void CDXUTComboBox::RemoveAllItems() {
  m_Items.clear();
  m_iSelected = -1;
  m_iFocused = -1;
}

// The pointer leads into the item list, so it should not be kept across AddItem or RemoveAllItems.
// A negative index converted to UINT is far past the end and gives null.
DXUTComboBoxItem* CDXUTComboBox::GetItem(UINT index) {
  return index < m_Items.size() ? &m_Items[index] : nullptr;
}

DXUTComboBoxItem* CDXUTComboBox::GetSelectedItem() {
  return m_iSelected >= 0 ? &m_Items[static_cast<std::size_t>(m_iSelected)] : nullptr;
}

void* CDXUTComboBox::GetSelectedData() {
  DXUTComboBoxItem* item = GetSelectedItem();
  return item ? item->pData : nullptr;
}

// Sends no event: only a pick with the mouse reports a selection change. An index past the end
// leaves the selection alone.
HRESULT CDXUTComboBox::SetSelectedByIndex(UINT index) {
  if (index >= m_Items.size()) return E_INVALIDARG;
  m_iSelected = static_cast<int>(index);
  return S_OK;
}

// The row is the font height plus 4 pixels of room, whatever the sign of the height: 14 gives 18
// and -12 gives 16. The minimum of 8 keeps the divisions in HandleMouse away from zero.
int CDXUTComboBox::ItemHeight() const {
  const DXUTFontDesc* f = m_pDialog->GetFont(m_Element.iFont);
  return std::max<int>(8, static_cast<int>(std::abs(f ? f->height : 14)) + 4);
}

// The list is as tall as its rows or the drop height, whichever is more. Three rows of 18 need 54,
// so with a drop height of 100 there are 46 blank pixels below the last row.
int CDXUTComboBox::ListHeight() const {
  return std::max<int>(static_cast<int>(m_nDropHeight),
                       ItemHeight() * static_cast<int>(m_Items.size()));
}

// The hit area grows by the list while it is open, and the dialog's hover and hit tests use this
// test too. Code that means the closed field alone calls the base class version.
bool CDXUTComboBox::ContainsPoint(int x, int y) const {
  if (CDXUTControl::ContainsPoint(x, y)) return true;
  return m_bOpened && x >= m_x && x < m_x + m_width && y >= m_y + m_height &&
         y < m_y + m_height + ListHeight();
}

bool CDXUTComboBox::HandleMouse(UINT msg, int x, int y, WPARAM) {
  switch (msg) {
    case WM_MOUSEMOVE:
      // With the control at y 10, height 20 and rows of 18, the list starts at 30, and a pointer
      // at y 50 is over row (50 - 30) / 18 = 1. Over the field itself the highlight stays where it
      // was.
      if (m_bOpened && y >= m_y + m_height && ContainsPoint(x, y))
        m_iFocused = (y - m_y - m_height) / ItemHeight();
      // An open list takes every move, which keeps the controls beneath it from showing hover.
      return m_bOpened;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (m_bOpened) {
        if (y >= m_y + m_height && ContainsPoint(x, y)) {
          const int index = (y - m_y - m_height) / ItemHeight();
          // The list closes before the event is sent, so the callback sees the combo box in its
          // final state.
          m_bOpened = false;
          // A press on the blank space below the last row closes the list without a change. A
          // press on the row already selected does send the event.
          if (index < static_cast<int>(m_Items.size())) {
            m_iSelected = index;
            SendEvent(EVENT_COMBOBOX_SELECTION_CHANGED);
          }
          return true;
        }
        m_bOpened = false;  // a press elsewhere closes the list
        // The dialog offers a press to an open combo box first and to the controls in general
        // afterwards. Returning true on the field stops the now closed box from getting the same
        // press again and reopening. Returning false elsewhere lets the control under the pointer
        // react to it.
        return CDXUTControl::ContainsPoint(x, y);
      }
      if (!CDXUTControl::ContainsPoint(x, y)) return false;
      m_bOpened = true;
      // The highlight starts on the selected row, or on none when the selection is -1.
      m_iFocused = m_iSelected;
      return true;
    case WM_LBUTTONUP: return m_bOpened && ContainsPoint(x, y);
    default: return false;
  }
}

void CDXUTComboBox::Render(DXUTPainter& p) {
  QPainter& painter = p.painter();
  const QFont font = p.Font(m_Element.iFont);
  painter.setFont(font);
  QStyleOptionComboBox o;
  InitOption(o, *this, m_bMouseOver, false);
  if (m_bOpened) o.state |= QStyle::State_On;
  o.fontMetrics = QFontMetrics(font);
  o.editable = false;
  o.frame = true;
  o.currentText = m_iSelected >= 0 ? QString::fromStdWString(m_Items[m_iSelected].strText) : QString();
  o.subControls = QStyle::SC_All;
  // The complex control draws the frame and arrow only; the selected text is a separate element
  // and needs the second call.
  p.style()->drawComplexControl(QStyle::CC_ComboBox, &o, &painter, nullptr);
  p.style()->drawControl(QStyle::CE_ComboBoxLabel, &o, &painter, nullptr);
  if (!m_bOpened) return;
  const QRect list(m_x, m_y + m_height, m_width, ListHeight());
  painter.fillRect(list, o.palette.base());
  painter.setPen(o.palette.color(QPalette::Mid));
  // drawRect covers one pixel more than the rectangle's width and height, so the rectangle is
  // shrunk to keep the border inside the list.
  painter.drawRect(list.adjusted(0, 0, -1, -1));
  for (int i = 0; i < static_cast<int>(m_Items.size()); ++i) {
    // Rows are a pixel narrower on each side, so the highlight does not paint over the border at
    // the sides.
    const QRect row(list.left() + 1, list.top() + i * ItemHeight(), list.width() - 2, ItemHeight());
    const bool hot = i == m_iFocused;
    if (hot) painter.fillRect(row, o.palette.highlight());
    painter.setPen(hot ? o.palette.color(QPalette::HighlightedText) : o.palette.color(QPalette::Text));
    painter.drawText(row.adjusted(3, 0, -3, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromStdWString(m_Items[static_cast<std::size_t>(i)].strText));
  }
}

// ---- slider ----------------------------------------------------------------------------
void CDXUTSlider::SetValue(int value) { m_nValue = std::clamp(value, m_nMin, m_nMax); }

// A maximum below the minimum collapses the range: SetRange(10, 5) gives 10 to 10. The value is
// pulled into the new range at once, and no event is sent.
void CDXUTSlider::SetRange(int min, int max) {
  m_nMin = min;
  m_nMax = std::max(min, max);
  m_nValue = std::clamp(m_nValue, m_nMin, m_nMax);
}

// Turns a pointer position into a value using the style's own groove and handle, so that it agrees
// with what Render draws. With a groove at 10 of width 100 and a handle 10 wide, the travel is 90;
// x 60 gives 60 - 10 - 5 = 45, half way, or 50 in a range of 0 to 100.
int CDXUTSlider::ValueAt(int x) const {
  QStyleOptionSlider o;
  o.rect = QRect(m_x, m_y, m_width, m_height);
  o.orientation = Qt::Horizontal;
  o.minimum = m_nMin;
  o.maximum = m_nMax;
  QStyle* style = QApplication::style();
  const QRect groove = style->subControlRect(QStyle::CC_Slider, &o, QStyle::SC_SliderGroove, nullptr);
  // Only the handle's width is used, so the option needs no current slider position.
  const QRect handle = style->subControlRect(QStyle::CC_Slider, &o, QStyle::SC_SliderHandle, nullptr);
  const int span = groove.width() - handle.width();
  const int pos = x - groove.x() - handle.width() / 2;
  // Positions before or after the travel give the minimum or maximum, so a drag may run past
  // either end. The span is kept at 1 or more for a handle as wide as the groove.
  return QStyle::sliderValueFromPosition(m_nMin, m_nMax, pos, std::max(1, span));
}

// The path for mouse input: it sends an event, and only when the clamped value differs, so a drag
// within one step stays silent. SetValue changes the value without an event.
bool CDXUTSlider::SetValueInternal(int value) {
  value = std::clamp(value, m_nMin, m_nMax);
  if (value == m_nValue) return false;
  m_nValue = value;
  SendEvent(EVENT_SLIDER_VALUE_CHANGED);
  return true;
}

bool CDXUTSlider::HandleMouse(UINT msg, int x, int y, WPARAM) {
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (!ContainsPoint(x, y)) return false;
      m_bPressed = true;
      SetValueInternal(ValueAt(x));
      return true;
    case WM_MOUSEMOVE:
      // Moves count only during a drag, and then the position is not tested against the control,
      // so the pointer may stray above or below it.
      if (!m_bPressed) return false;
      SetValueInternal(ValueAt(x));
      return true;
    case WM_LBUTTONUP:
      if (!m_bPressed) return false;
      m_bPressed = false;
      return true;
    default: return false;
  }
}

void CDXUTSlider::Render(DXUTPainter& p) {
  QStyleOptionSlider o;
  InitOption(o, *this, m_bMouseOver, m_bPressed);
  o.orientation = Qt::Horizontal;
  o.minimum = m_nMin;
  o.maximum = m_nMax;
  o.sliderPosition = m_nValue;
  o.sliderValue = m_nValue;
  o.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
  if (m_bPressed) o.activeSubControls = QStyle::SC_SliderHandle;
  p.style()->drawComplexControl(QStyle::CC_Slider, &o, &p.painter(), nullptr);
}

// ---- resource manager -------------------------------------------------------------------
CDXUTDialogResourceManager::~CDXUTDialogResourceManager() {
  // Clears the back pointers, so a dialog destroyed after the manager does not try to unregister
  // from it.
  for (CDXUTDialog* d : m_Dialogs) d->m_pManager = nullptr;
}

HRESULT CDXUTDialogResourceManager::OnCreateDevice(IDirect3DDevice9* device) {
  if (!device) return E_INVALIDARG;
  if (dxkit::ShouldFail(Fault::ManagerCreateDevice)) return E_FAIL;
  m_pd3dDevice = device;
  return S_OK;
}

HRESULT CDXUTDialogResourceManager::OnResetDevice() {
  // OnCreateDevice has to come first; the reset state is meaningless without a device.
  if (!m_pd3dDevice) return E_FAIL;
  if (dxkit::ShouldFail(Fault::ManagerResetDevice)) return E_FAIL;
  m_bReset = true;
  return S_OK;
}

void CDXUTDialogResourceManager::OnLostDevice() { m_bReset = false; }

void CDXUTDialogResourceManager::OnDestroyDevice() {
  m_bReset = false;
  m_pd3dDevice = nullptr;
}

bool CDXUTDialogResourceManager::MsgProc(HWND, UINT, WPARAM, LPARAM) { return false; }

// A dialog is listed once even if Init runs twice with the same manager.
void CDXUTDialogResourceManager::Register(CDXUTDialog* dialog) {
  if (std::find(m_Dialogs.begin(), m_Dialogs.end(), dialog) == m_Dialogs.end())
    m_Dialogs.push_back(dialog);
}

// A dialog that is not in the list is no error. The dialog's destructor calls this whether or not
// it was registered.
void CDXUTDialogResourceManager::Unregister(CDXUTDialog* dialog) {
  m_Dialogs.erase(std::remove(m_Dialogs.begin(), m_Dialogs.end(), dialog), m_Dialogs.end());
}

// ---- dialog ----------------------------------------------------------------------------------
CDXUTDialog::CDXUTDialog() { m_Fonts.push_back(DXUTFontDesc{L"Arial", 14, FW_NORMAL}); }

CDXUTDialog::~CDXUTDialog() {
  if (m_pManager) m_pManager->Unregister(this);
}

// The manager is also where OnRender gets the device, so a dialog needs one to draw even when it
// is not registered.
void CDXUTDialog::Init(CDXUTDialogResourceManager* manager, bool registerDialog) {
  m_pManager = manager;
  if (manager && registerDialog) manager->Register(this);
}

void CDXUTDialog::SetCallback(PCALLBACKDXUTGUIEVENT callback, void* userContext) {
  m_pCallbackEvent = callback;
  m_pCallbackEventUserContext = userContext;
}

// Takes ownership of the control, which must not be null. The order of adding is the stacking
// order: later controls are drawn over earlier ones and get the mouse first. IDs may repeat, and a
// lookup then finds the first.
HRESULT CDXUTDialog::AddControl(std::unique_ptr<CDXUTControl> control, int ID, int x, int y,
                                int width, int height) {
  control->m_ID = ID;
  control->SetLocation(x, y);
  control->SetSize(width, height);
  m_Controls.push_back(std::move(control));
  return S_OK;
}

HRESULT CDXUTDialog::AddStatic(int ID, const wchar_t* text, int x, int y, int width, int height,
                               bool, CDXUTStatic** created) {
  auto c = std::make_unique<CDXUTStatic>(this);
  c->SetText(text);
  c->GetElement(0)->dwTextFormat = DT_LEFT | DT_VCENTER;
  // Moving the unique_ptr hands over ownership but not the object's address, so this pointer stays
  // valid for as long as the dialog keeps the control.
  if (created) *created = c.get();
  return AddControl(std::move(c), ID, x, y, width, height);
}

HRESULT CDXUTDialog::AddButton(int ID, const wchar_t* text, int x, int y, int width, int height,
                               UINT, bool, CDXUTButton** created) {
  auto c = std::make_unique<CDXUTButton>(this);
  c->SetText(text);
  if (created) *created = c.get();
  return AddControl(std::move(c), ID, x, y, width, height);
}

HRESULT CDXUTDialog::AddCheckBox(int ID, const wchar_t* text, int x, int y, int width, int height,
                                 bool checked, UINT, bool, CDXUTCheckBox** created) {
  auto c = std::make_unique<CDXUTCheckBox>(this);
  c->SetText(text);
  c->SetChecked(checked);
  c->GetElement(0)->dwTextFormat = DT_LEFT | DT_VCENTER;
  if (created) *created = c.get();
  return AddControl(std::move(c), ID, x, y, width, height);
}

HRESULT CDXUTDialog::AddComboBox(int ID, int x, int y, int width, int height, UINT, bool,
                                 CDXUTComboBox** created) {
  auto c = std::make_unique<CDXUTComboBox>(this);
  if (created) *created = c.get();
  return AddControl(std::move(c), ID, x, y, width, height);
}

HRESULT CDXUTDialog::AddSlider(int ID, int x, int y, int width, int height, int min, int max,
                               int value, bool, CDXUTSlider** created) {
  auto c = std::make_unique<CDXUTSlider>(this);
  // The range comes before the value because SetValue clamps to the current range: 150 in a range
  // of 0 to 200 could otherwise be cut to the old maximum.
  c->SetRange(min, max);
  c->SetValue(value);
  if (created) *created = c.get();
  return AddControl(std::move(c), ID, x, y, width, height);
}

HRESULT CDXUTDialog::SetFont(UINT index, const wchar_t* faceName, LONG height, LONG weight) {
  if (!faceName || index > 64) return E_INVALIDARG;
  // A gap is filled with copies of font 0: SetFont(3, ...) on a new dialog makes fonts 1 and 2 the
  // default as well. Font 0 can be replaced but never removed, which the fallbacks depend on.
  if (m_Fonts.size() <= index) m_Fonts.resize(index + 1, m_Fonts[0]);
  m_Fonts[index] = DXUTFontDesc{faceName, height, weight};
  return S_OK;
}

const DXUTFontDesc* CDXUTDialog::GetFont(UINT index) const {
  return index < m_Fonts.size() ? &m_Fonts[index] : nullptr;
}

CDXUTControl* CDXUTDialog::GetControl(int ID) {
  for (auto& c : m_Controls)
    if (c->GetID() == ID) return c.get();
  return nullptr;
}

namespace {
// Compares the exact type before the cast, so a check box is not handed out as a button. An
// unknown ID and a wrong type both give null.
template <typename T>
T* As(CDXUTControl* c, DXUT_CONTROL_TYPE type) {
  return c && c->GetType() == type ? static_cast<T*>(c) : nullptr;
}
}  // namespace

CDXUTStatic* CDXUTDialog::GetStatic(int ID) {
  CDXUTControl* c = GetControl(ID);
  // Buttons, check boxes and combo boxes are statics too (they carry text).
  return c && c->GetType() != DXUT_CONTROL_SLIDER ? static_cast<CDXUTStatic*>(c) : nullptr;
}
CDXUTButton* CDXUTDialog::GetButton(int ID) {
  return As<CDXUTButton>(GetControl(ID), DXUT_CONTROL_BUTTON);
}
CDXUTCheckBox* CDXUTDialog::GetCheckBox(int ID) {
  return As<CDXUTCheckBox>(GetControl(ID), DXUT_CONTROL_CHECKBOX);
}
CDXUTComboBox* CDXUTDialog::GetComboBox(int ID) {
  return As<CDXUTComboBox>(GetControl(ID), DXUT_CONTROL_COMBOBOX);
}
CDXUTSlider* CDXUTDialog::GetSlider(int ID) {
  return As<CDXUTSlider>(GetControl(ID), DXUT_CONTROL_SLIDER);
}

void CDXUTDialog::SendEvent(UINT event, CDXUTControl* control) {
  // Runs inside the control's HandleMouse, before the dialog's message handling returns. Without a
  // callback the event is dropped.
  if (m_pCallbackEvent) m_pCallbackEvent(event, control->GetID(), control, m_pCallbackEventUserContext);
}

bool CDXUTDialog::MsgProc(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg < WM_MOUSEFIRST || uMsg > WM_MOUSELAST) return false;
  // Controls hold positions relative to the dialog, so the dialog's own position is taken off
  // once, here.
  const int x = GET_X_LPARAM(lParam) - m_x;
  const int y = GET_Y_LPARAM(lParam) - m_y;
  // The control that took a press gets the rest of the gesture.
  if (m_pCaptured) {
    CDXUTControl* c = m_pCaptured;
    // Ended before the control sees the release, so the capture is over whatever the control
    // answers or its callback does.
    if (uMsg == WM_LBUTTONUP) m_pCaptured = nullptr;
    if (c->HandleMouse(uMsg, x, y, wParam)) return true;
    // A button does not take moves, so a move goes on below to keep the hover flags right. Other
    // messages of the gesture stop here and do not reach another control.
    if (uMsg != WM_MOUSEMOVE) return false;
  }
  // An open combo list lies over the controls below it.
  for (auto& c : m_Controls) {
    auto* combo = c->GetType() == DXUT_CONTROL_COMBOBOX ? static_cast<CDXUTComboBox*>(c.get()) : nullptr;
    if (combo && combo->IsOpened() && combo->GetVisible() && combo->GetEnabled()) {
      if (combo->HandleMouse(uMsg, x, y, wParam)) return true;
    }
  }
  // Hover follows every visible control, also a disabled one, and also when no control takes the
  // message.
  for (auto& c : m_Controls) c->m_bMouseOver = c->GetVisible() && c->ContainsPoint(x, y);
  // Runs from the last control added to the first, the reverse of drawing, so the topmost control
  // under the pointer is asked first.
  for (auto it = m_Controls.rbegin(); it != m_Controls.rend(); ++it) {
    CDXUTControl* c = it->get();
    if (!c->GetVisible() || !c->GetEnabled() || !c->ContainsPoint(x, y)) continue;
    if (c->HandleMouse(uMsg, x, y, wParam)) {
      if (uMsg == WM_LBUTTONDOWN || uMsg == WM_LBUTTONDBLCLK) m_pCaptured = c;
      return true;
    }
  }
  return false;
}

HRESULT CDXUTDialog::OnRender(float) {
  if (dxkit::ShouldFail(Fault::DialogRender)) return E_FAIL;
  if (!m_pManager || !m_pManager->GetD3DDevice()) return E_FAIL;
  IDirect3DSurface9* target = nullptr;
  if (FAILED(m_pManager->GetD3DDevice()->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &target)))
    return E_FAIL;
  {
    // The inner block ends the painter before the surface is released, since a QPainter may not
    // outlive the image it draws on.
    DXUTPainter painter(target->state()->image, *this);
    // The clip is in dialog coordinates because the painter is already translated. A dialog
    // without a size draws unclipped.
    if (m_width > 0 && m_height > 0) painter.painter().setClipRect(QRect(0, 0, m_width, m_height));
    CDXUTComboBox* opened = nullptr;
    for (auto& c : m_Controls) {
      if (!c->GetVisible()) continue;
      auto* combo = c->GetType() == DXUT_CONTROL_COMBOBOX ? static_cast<CDXUTComboBox*>(c.get()) : nullptr;
      if (combo && combo->IsOpened()) {
        opened = combo;  // drawn last, over the others
        continue;
      }
      // Keeps one control's font, pen and other painter state from reaching the next.
      painter.painter().save();
      c->Render(painter);
      painter.painter().restore();
    }
    if (opened) opened->Render(painter);
  }
  // Gives back the reference GetBackBuffer added. Without this the device's final release would
  // report objects still in use.
  target->Release();
  return S_OK;
}
