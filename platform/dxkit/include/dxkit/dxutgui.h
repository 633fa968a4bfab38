// The kit's dialogs: controls drawn by the kit into the back buffer with Qt's
// style and driven by the window messages the program hands to MsgProc.
//
// A dialog sits at a location in client pixels; its controls' locations are
// relative to it. Mouse handling: a button reports EVENT_BUTTON_CLICKED when
// pressed and released over it; a check box toggles the same way
// (EVENT_CHECKBOX_CHANGED); a slider follows a press on its track and a drag
// (EVENT_SLIDER_VALUE_CHANGED for each new value); a combo box opens its list
// on a press and a press on an item selects it
// (EVENT_COMBOBOX_SELECTION_CHANGED). Statics take no input. MsgProc returns
// true when a control took the message.
#pragma once

#include "dxkit/d3d9.h"

#include <memory>
#include <string>
#include <vector>

inline constexpr UINT EVENT_BUTTON_CLICKED = 0x0101;
inline constexpr UINT EVENT_COMBOBOX_SELECTION_CHANGED = 0x0201;
inline constexpr UINT EVENT_CHECKBOX_CHANGED = 0x0401;
inline constexpr UINT EVENT_SLIDER_VALUE_CHANGED = 0x0501;

// Text formats of a control's element.
inline constexpr DWORD DT_TOP = 0x0;
inline constexpr DWORD DT_LEFT = 0x0;
inline constexpr DWORD DT_CENTER = 0x1;
inline constexpr DWORD DT_RIGHT = 0x2;
inline constexpr DWORD DT_VCENTER = 0x4;
inline constexpr DWORD DT_BOTTOM = 0x8;
inline constexpr DWORD DT_SINGLELINE = 0x20;
inline constexpr DWORD DT_NOCLIP = 0x100;

inline constexpr LONG FW_NORMAL = 400;
inline constexpr LONG FW_BOLD = 700;

enum DXUT_CONTROL_TYPE {
  DXUT_CONTROL_BUTTON,
  DXUT_CONTROL_STATIC,
  DXUT_CONTROL_CHECKBOX,
  DXUT_CONTROL_COMBOBOX,
  DXUT_CONTROL_SLIDER,
};

class CDXUTControl;
class CDXUTDialog;
class CDXUTDialogResourceManager;

using PCALLBACKDXUTGUIEVENT = void (*)(UINT event, int controlID, CDXUTControl* control,
                                       void* userContext);

// How a control draws its text.
struct CDXUTElement {
  UINT iFont = 0;              // index into the dialog's fonts
  DWORD dwTextFormat = DT_CENTER | DT_VCENTER;
  D3DCOLOR FontColor = 0xFFFFFFFF;
};

class CDXUTControl {
 public:
  virtual ~CDXUTControl() = default;
  CDXUTControl(const CDXUTControl&) = delete;
  CDXUTControl& operator=(const CDXUTControl&) = delete;

  int GetID() const { return m_ID; }
  DXUT_CONTROL_TYPE GetType() const { return m_Type; }
  void SetLocation(int x, int y) {
    m_x = x;
    m_y = y;
  }
  void SetSize(int width, int height) {
    m_width = width;
    m_height = height;
  }
  int GetX() const { return m_x; }
  int GetY() const { return m_y; }
  int GetWidth() const { return m_width; }
  int GetHeight() const { return m_height; }
  void SetVisible(bool visible) { m_bVisible = visible; }
  bool GetVisible() const { return m_bVisible; }
  void SetEnabled(bool enabled) { m_bEnabled = enabled; }
  bool GetEnabled() const { return m_bEnabled; }
  // Colour of the text of element 0.
  void SetTextColor(D3DCOLOR color) { m_Element.FontColor = color; }
  CDXUTElement* GetElement(UINT index) { return index == 0 ? &m_Element : nullptr; }
  CDXUTDialog* GetDialog() const { return m_pDialog; }

  // Mouse position relative to the dialog. True when the control took it.
  virtual bool HandleMouse(UINT msg, int x, int y, WPARAM wParam);
  virtual void Render(class DXUTPainter& painter);
  // Control under the point, relative to the dialog (a dropped list reaches
  // beyond the control's own rectangle).
  virtual bool ContainsPoint(int x, int y) const;

 protected:
  CDXUTControl(CDXUTDialog* dialog, DXUT_CONTROL_TYPE type) : m_pDialog(dialog), m_Type(type) {}
  void SendEvent(UINT event);

  friend class CDXUTDialog;
  CDXUTDialog* m_pDialog;
  DXUT_CONTROL_TYPE m_Type;
  int m_ID = 0;
  int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
  bool m_bVisible = true;
  bool m_bEnabled = true;
  bool m_bMouseOver = false;
  CDXUTElement m_Element;
};

class CDXUTStatic : public CDXUTControl {
 public:
  explicit CDXUTStatic(CDXUTDialog* dialog) : CDXUTControl(dialog, DXUT_CONTROL_STATIC) {}
  HRESULT SetText(const wchar_t* text);
  const wchar_t* GetText() const { return m_strText.c_str(); }
  bool HandleMouse(UINT, int, int, WPARAM) override { return false; }
  void Render(DXUTPainter& painter) override;

 protected:
  CDXUTStatic(CDXUTDialog* dialog, DXUT_CONTROL_TYPE type) : CDXUTControl(dialog, type) {}
  std::wstring m_strText;
};

class CDXUTButton : public CDXUTStatic {
 public:
  explicit CDXUTButton(CDXUTDialog* dialog) : CDXUTStatic(dialog, DXUT_CONTROL_BUTTON) {}
  bool HandleMouse(UINT msg, int x, int y, WPARAM wParam) override;
  void Render(DXUTPainter& painter) override;
  bool IsPressed() const { return m_bPressed; }

 protected:
  CDXUTButton(CDXUTDialog* dialog, DXUT_CONTROL_TYPE type) : CDXUTStatic(dialog, type) {}
  // A press released over the control.
  virtual void OnClicked();
  bool m_bPressed = false;
};

class CDXUTCheckBox : public CDXUTButton {
 public:
  explicit CDXUTCheckBox(CDXUTDialog* dialog) : CDXUTButton(dialog, DXUT_CONTROL_CHECKBOX) {}
  bool GetChecked() const { return m_bChecked; }
  void SetChecked(bool checked) { m_bChecked = checked; }
  void Render(DXUTPainter& painter) override;

 protected:
  void OnClicked() override;

 private:
  bool m_bChecked = false;
};

struct DXUTComboBoxItem {
  std::wstring strText;
  void* pData;
};

class CDXUTComboBox : public CDXUTButton {
 public:
  explicit CDXUTComboBox(CDXUTDialog* dialog) : CDXUTButton(dialog, DXUT_CONTROL_COMBOBOX) {}
  HRESULT AddItem(const wchar_t* text, void* data);
  void RemoveAllItems();
  UINT GetNumItems() const { return static_cast<UINT>(m_Items.size()); }
  DXUTComboBoxItem* GetItem(UINT index);
  // Null when no item is selected.
  DXUTComboBoxItem* GetSelectedItem();
  void* GetSelectedData();
  int GetSelectedIndex() const { return m_iSelected; }
  HRESULT SetSelectedByIndex(UINT index);
  // Height of the dropped list in pixels; the list is never shorter than its items.
  void SetDropHeight(UINT height) { m_nDropHeight = height; }
  bool IsOpened() const { return m_bOpened; }

  bool HandleMouse(UINT msg, int x, int y, WPARAM wParam) override;
  void Render(DXUTPainter& painter) override;
  bool ContainsPoint(int x, int y) const override;

 private:
  int ItemHeight() const;
  int ListHeight() const;
  std::vector<DXUTComboBoxItem> m_Items;
  int m_iSelected = -1;
  int m_iFocused = -1;
  UINT m_nDropHeight = 100;
  bool m_bOpened = false;
};

class CDXUTSlider : public CDXUTControl {
 public:
  explicit CDXUTSlider(CDXUTDialog* dialog) : CDXUTControl(dialog, DXUT_CONTROL_SLIDER) {}
  int GetValue() const { return m_nValue; }
  void SetValue(int value);
  void SetRange(int min, int max);
  void GetRange(int& min, int& max) const {
    min = m_nMin;
    max = m_nMax;
  }
  bool HandleMouse(UINT msg, int x, int y, WPARAM wParam) override;
  void Render(DXUTPainter& painter) override;

 private:
  friend class CDXUTDialog;
  int ValueAt(int x) const;
  bool SetValueInternal(int value);
  int m_nValue = 50;
  int m_nMin = 0;
  int m_nMax = 100;
  bool m_bPressed = false;
};

// Holds what the dialogs of one device share: the device and the fonts. The
// program calls its device handlers from its device callbacks.
class CDXUTDialogResourceManager {
 public:
  CDXUTDialogResourceManager() = default;
  ~CDXUTDialogResourceManager();
  CDXUTDialogResourceManager(const CDXUTDialogResourceManager&) = delete;
  CDXUTDialogResourceManager& operator=(const CDXUTDialogResourceManager&) = delete;

  HRESULT OnCreateDevice(IDirect3DDevice9* device);
  HRESULT OnResetDevice();
  void OnLostDevice();
  void OnDestroyDevice();
  // The manager itself takes no message: always false.
  bool MsgProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

  IDirect3DDevice9* GetD3DDevice() const { return m_pd3dDevice; }
  bool IsReady() const { return m_pd3dDevice != nullptr && m_bReset; }

 private:
  friend class CDXUTDialog;
  void Register(CDXUTDialog* dialog);
  void Unregister(CDXUTDialog* dialog);
  IDirect3DDevice9* m_pd3dDevice = nullptr;
  bool m_bReset = false;
  std::vector<CDXUTDialog*> m_Dialogs;
};

struct DXUTFontDesc {
  std::wstring face;
  LONG height;
  LONG weight;
};

class CDXUTDialog {
 public:
  CDXUTDialog();
  ~CDXUTDialog();
  CDXUTDialog(const CDXUTDialog&) = delete;
  CDXUTDialog& operator=(const CDXUTDialog&) = delete;

  void Init(CDXUTDialogResourceManager* manager, bool registerDialog = true);
  void SetCallback(PCALLBACKDXUTGUIEVENT callback, void* userContext = nullptr);

  HRESULT AddStatic(int ID, const wchar_t* text, int x, int y, int width, int height,
                    bool isDefault = false, CDXUTStatic** created = nullptr);
  HRESULT AddButton(int ID, const wchar_t* text, int x, int y, int width, int height,
                    UINT hotkey = 0, bool isDefault = false, CDXUTButton** created = nullptr);
  HRESULT AddCheckBox(int ID, const wchar_t* text, int x, int y, int width, int height,
                      bool checked = false, UINT hotkey = 0, bool isDefault = false,
                      CDXUTCheckBox** created = nullptr);
  HRESULT AddComboBox(int ID, int x, int y, int width, int height, UINT hotkey = 0,
                      bool isDefault = false, CDXUTComboBox** created = nullptr);
  HRESULT AddSlider(int ID, int x, int y, int width, int height, int min = 0, int max = 100,
                    int value = 50, bool isDefault = false, CDXUTSlider** created = nullptr);

  // Font 0 is the kit's default; the face is matched by Qt's font database.
  HRESULT SetFont(UINT index, const wchar_t* faceName, LONG height, LONG weight);
  const DXUTFontDesc* GetFont(UINT index) const;

  CDXUTControl* GetControl(int ID);
  CDXUTStatic* GetStatic(int ID);
  CDXUTButton* GetButton(int ID);
  CDXUTCheckBox* GetCheckBox(int ID);
  CDXUTComboBox* GetComboBox(int ID);
  CDXUTSlider* GetSlider(int ID);

  void SetLocation(int x, int y) {
    m_x = x;
    m_y = y;
  }
  void SetSize(int width, int height) {
    m_width = width;
    m_height = height;
  }
  int GetX() const { return m_x; }
  int GetY() const { return m_y; }
  int GetWidth() const { return m_width; }
  int GetHeight() const { return m_height; }

  bool MsgProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  // Draws the visible controls into the device's back buffer. E_FAIL without
  // a device.
  HRESULT OnRender(float elapsedTime);

  void SendEvent(UINT event, CDXUTControl* control);

 private:
  HRESULT AddControl(std::unique_ptr<CDXUTControl> control, int ID, int x, int y, int width,
                     int height);
  friend class CDXUTDialogResourceManager;
  CDXUTDialogResourceManager* m_pManager = nullptr;
  PCALLBACKDXUTGUIEVENT m_pCallbackEvent = nullptr;
  void* m_pCallbackEventUserContext = nullptr;
  std::vector<std::unique_ptr<CDXUTControl>> m_Controls;
  std::vector<DXUTFontDesc> m_Fonts;
  CDXUTControl* m_pCaptured = nullptr;  // the control that got the button press
  int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
};
