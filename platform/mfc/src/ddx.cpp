// Dialog data exchange and validation with the framework's messages.
#include "layer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

using namespace mfc_layer;

// Moves values between a dialog's controls and its variables, in the direction m_bSaveAndValidate
// gives, and checks what the user typed. A DDX_ call prepares its control, which records the id
// that Fail and DDV_MaxChars use later, so a DDV_ check has to come right after the DDX_ call for
// the same control. Integers and reals are read and written by shared templates, and the
// DDV_MinMax checks share another. A refused value shows a message box and then throws a
// CUserException, which abandons the rest of the exchange.
void AfxThrowUserException() { throw new CUserException; }

// Goes through the format once, so a %1 inside an inserted text is not expanded again. "%1 to %2"
// with "0" and "255" gives "0 to 255". A null format counts as empty, a null argument inserts
// nothing, and any other percent sign is copied as it stands.
CString AfxFormatString2(const char* format, const char* first, const char* second) {
  std::string out;
  for (const char* p = format != nullptr ? format : ""; *p != '\0'; ++p) {
    if (p[0] == '%' && (p[1] == '1' || p[1] == '2')) {
      const char* with = p[1] == '1' ? first : second;
      out += with != nullptr ? with : "";
      ++p;
    } else {
      out += *p;
    }
  }
  return CString(out);
}

CDataExchange::CDataExchange(CWnd* dialog, BOOL saveAndValidate)
    : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}

HWND CDataExchange::PrepareCtrl(int id) {
  m_idLastControl = id;
  m_bEditLastControl = FALSE;
  return ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
}

HWND CDataExchange::PrepareEditCtrl(int id) {
  const HWND control = PrepareCtrl(id);
  // Has to follow PrepareCtrl, which clears the flag.
  m_bEditLastControl = TRUE;
  return control;
}

void CDataExchange::Fail() {
  // Focus moves only when saving, but the exception is thrown in both directions.
  if (m_bSaveAndValidate) {
    const HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, m_idLastControl);
    if (control != 0) {
      ::SetFocus(control);
      // Selects the whole text, so that typing replaces the refused entry.
      if (m_bEditLastControl) ::SendMessageA(control, EM_SETSEL, 0, -1);
    }
  }
  AfxThrowUserException();
}

namespace {

std::string TextOf(HWND control) {
  const int length = ::GetWindowTextLengthA(control);
  // One byte more than the length, for the terminator that GetWindowTextA writes; the resize then
  // cuts the string to the count really copied.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextA(control, text.data(), length + 1)));
  return text;
}

// Whole-text integer: optional blanks, an optional sign (a minus only when
// signed), decimal digits, optional blanks; nothing else. False on overflow.
bool ParseInteger(const std::string& text, bool isSigned, long long min, long long max, long long& out) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    if (negative && !isSigned) return false;
    ++i;
  }
  // At least one digit must follow the sign, so "", "-" and "+ 5" are refused.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  unsigned long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    // Checked after each digit, so a long row of digits is refused before the 64-bit value can
    // wrap. The bound lies far above any 32-bit range, and the caller's limits do the exact check
    // below.
    if (value > 0xFFFFFFFFFFFull) return false;
  }
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i != text.size()) return false;
  const long long v = negative ? -static_cast<long long>(value) : static_cast<long long>(value);
  // Compared after the sign is applied: for a short, "-32768" passes and "32768" does not. The
  // output is written only on success.
  if (v < min || v > max) return false;
  out = v;
  return true;
}

// Does not return, because Fail throws. Callers rely on that and store the parsed value on the
// next line without an else. The box comes first, so the focus is set after the user has closed
// it.
void ShowAndFail(CDataExchange* dx, const CString& message) {
  AfxMessageBox(message, MB_ICONEXCLAMATION);
  dx->Fail();
}

template <typename T>
void ExchangeInteger(CDataExchange* dx, int id, T& value, bool isSigned, const char* message) {
  const HWND control = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate) {
    long long parsed = 0;
    // long long holds the limits of int, short and UINT alike, so one parser serves them all.
    // isSigned has to agree with T.
    const long long min = isSigned ? static_cast<long long>(std::numeric_limits<T>::min()) : 0;
    const long long max = static_cast<long long>(std::numeric_limits<T>::max());
    if (!ParseInteger(TextOf(control), isSigned, min, max, parsed)) ShowAndFail(dx, message);
    value = static_cast<T>(parsed);
  } else {
    // Room for any 64-bit number: at most 20 characters and the terminator.
    char text[32];
    if (isSigned)
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    else
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    ::SetWindowTextA(control, text);
  }
}

template <typename T>
void ExchangeReal(CDataExchange* dx, int id, T& value, int digits) {
  const HWND control = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate) {
    const std::string text = TextOf(control);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    // The number must take up the whole text: "1.5x" stops at the x and is refused, "1e999" is out
    // of range, and "inf" converts but is not finite.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed))
      ShowAndFail(dx, kDdxParseReal);
    value = static_cast<T>(parsed);
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    ::SetWindowTextA(control, text);
  }
}

template <typename T>
void CheckRange(CDataExchange* dx, T value, T min, T max, bool isSigned) {
  // Both limits belong to the range, and nothing is checked while the dialog is being filled.
  if (!dx->m_bSaveAndValidate || (value >= min && value <= max)) return;
  char a[32];
  char b[32];
  if (isSigned) {
    // Widened to 64 bits, so one format fits every integer type that comes here.
    std::snprintf(a, sizeof a, "%lld", static_cast<long long>(min));
    std::snprintf(b, sizeof b, "%lld", static_cast<long long>(max));
  } else {
    std::snprintf(a, sizeof a, "%llu", static_cast<unsigned long long>(min));
    std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(max));
  }
  ShowAndFail(dx, AfxFormatString2(kDdxIntRange, a, b));
}

}  // namespace

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // The exchange runs again with each UpdateData; a control that already has its window is left
  // alone.
  if (control.m_hWnd != 0) return;
  const HWND window = dx->PrepareCtrl(id);
  control.Attach(window);
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
  const HWND control = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = CString(TextOf(control));
  else
    ::SetWindowTextA(control, value.GetString());
}

void DDX_Text(CDataExchange* dx, int id, int& value) { ExchangeInteger(dx, id, value, true, kDdxParseInt); }
void DDX_Text(CDataExchange* dx, int id, UINT& value) { ExchangeInteger(dx, id, value, false, kDdxParseUInt); }
void DDX_Text(CDataExchange* dx, int id, long& value) {
  // A Windows long is 32 bits wide.
  int v = static_cast<int>(value);
  ExchangeInteger(dx, id, v, true, kDdxParseInt);
  // Reached only when the exchange did not throw, so a refused entry leaves the caller's variable
  // as it was.
  value = v;
}
void DDX_Text(CDataExchange* dx, int id, unsigned long& value) {
  UINT v = static_cast<UINT>(value);
  ExchangeInteger(dx, id, v, false, kDdxParseUInt);
  value = v;
}
void DDX_Text(CDataExchange* dx, int id, short& value) { ExchangeInteger(dx, id, value, true, kDdxParseInt); }

void DDX_Text(CDataExchange* dx, int id, BYTE& value) {
  // Read as an unsigned number; anything that is not one in 0..255 gets the range message.
  const HWND control = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate) {
    long long parsed = 0;
    if (!ParseInteger(TextOf(control), false, 0, 255, parsed))
      ShowAndFail(dx, AfxFormatString2(kDdxIntRange, "0", "255"));
    value = static_cast<BYTE>(parsed);
  } else {
    char text[8];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
    ::SetWindowTextA(control, text);
  }
}

void DDX_Text(CDataExchange* dx, int id, double& value) { ExchangeReal(dx, id, value, 15); }
// Six significant digits hide the error of widening: 0.1f as a double is 0.100000001490116, but is
// shown as 0.1.
void DDX_Text(CDataExchange* dx, int id, float& value) { ExchangeReal(dx, id, value, 6); }

void DDX_Check(CDataExchange* dx, int id, int& value) {
  const HWND control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = static_cast<int>(::SendMessageA(control, BM_GETCHECK, 0, 0));
  else
    ::SendMessageA(control, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

// Without a selection LB_GETCURSEL answers -1, and storing -1 back clears the selection. The cast
// through intptr_t keeps the sign when the index is widened to WPARAM.
void DDX_LBIndex(CDataExchange* dx, int id, int& index) {
  const HWND control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    index = static_cast<int>(::SendMessageA(control, LB_GETCURSEL, 0, 0));
  else
    ::SendMessageA(control, LB_SETCURSEL, static_cast<WPARAM>(static_cast<std::intptr_t>(index)), 0);
}

void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
  const HWND control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    index = static_cast<int>(::SendMessageA(control, CB_GETCURSEL, 0, 0));
  else
    ::SendMessageA(control, CB_SETCURSEL, static_cast<WPARAM>(static_cast<std::intptr_t>(index)), 0);
}

void DDX_CBString(CDataExchange* dx, int id, CString& value) {
  const HWND control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) {
    value = CString(TextOf(control));
  } else {
    // The entry that begins with the text, else the text in the edit field.
    if (::SendMessageA(control, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(value.GetString())) ==
        CB_ERR)
      ::SetWindowTextA(control, value.GetString());
  }
}

void DDX_LBString(CDataExchange* dx, int id, CString& value) {
  const HWND control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) {
    const int index = static_cast<int>(::SendMessageA(control, LB_GETCURSEL, 0, 0));
    // No selection gives an empty string, not the previous value.
    if (index < 0) {
      value.Empty();
      return;
    }
    const int length = static_cast<int>(::SendMessageA(control, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0));
    // LB_GETTEXT also writes a terminator, hence the extra byte that the resize takes off again.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    ::SendMessageA(control, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    value = CString(text);
  } else {
    ::SendMessageA(control, LB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(value.GetString()));
  }
}

void DDX_Slider(CDataExchange* dx, int id, int& value) {
  const HWND control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = static_cast<int>(::SendMessageA(control, TBM_GETPOS, 0, 0));
  else
    ::SendMessageA(control, TBM_SETPOS, TRUE, value);
}

void DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max) { CheckRange(dx, value, min, max, true); }
void DDV_MinMaxUInt(CDataExchange* dx, UINT value, UINT min, UINT max) { CheckRange(dx, value, min, max, false); }
void DDV_MinMaxLong(CDataExchange* dx, long value, long min, long max) { CheckRange(dx, value, min, max, true); }
void DDV_MinMaxByte(CDataExchange* dx, BYTE value, BYTE min, BYTE max) { CheckRange(dx, value, min, max, false); }
void DDV_MinMaxShort(CDataExchange* dx, short value, short min, short max) { CheckRange(dx, value, min, max, true); }

// When saving, this checks the length, and exactly maxChars still passes. When filling the dialog,
// it limits what can be typed instead.
void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars) {
  if (dx->m_bSaveAndValidate) {
    if (value.GetLength() > maxChars) {
      char n[16];
      std::snprintf(n, sizeof n, "%d", maxChars);
      ShowAndFail(dx, AfxFormatString2(kDdxStringSize, n, nullptr));
    }
    return;
  }
  // The control comes from the id recorded by the last DDX_ call, not from a parameter.
  const HWND control = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, dx->m_idLastControl);
  // The class name picks the message, since a combo box takes CB_LIMITTEXT and an edit control
  // EM_LIMITTEXT.
  char cls[32] = {};
  ::GetClassNameA(control, cls, sizeof cls);
  ::SendMessageA(control, std::string(cls) == WC_COMBOBOXA ? CB_LIMITTEXT : EM_LIMITTEXT,
                 static_cast<WPARAM>(maxChars), 0);
}
