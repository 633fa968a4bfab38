// Every text of the system's dialogs (the panel, "Communication setup" and the
// firmware updater) is shown whole: the texts their templates give and those
// the programs set at run time, each measured with the font its control draws
// with against the room that control's style leaves for it. A last line may
// lose part of its descent; no line and no character may be lost.
#include "dexfen_dlg.h"
#include "isp_dialog.h"
#include "panel_bench.h"
#include "sample_period.h"
#include "setup_dialog.h"

#include "display_fixture.h"
#include "mfc/testing.h"
#include "win/registry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using mfc::testing::DialogDriver;

// Where a control draws its text and how the text is laid out there.
struct TextRoom {
  QRect rect;
  int flags = 0;
};

// A line edit keeps this margin either side of its text (Qt's own, not the style's).
constexpr int kLineEditMargin = 2;
// The layer's group box sets its title into the frame's top line this far in.
constexpr int kGroupTitleInset = 10;

TextRoom EditRoom(const QLineEdit* edit) {
  QStyleOptionFrame option;
  option.initFrom(edit);
  option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
  const QRect r = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
  return {r.marginsRemoved(edit->textMargins()).adjusted(kLineEditMargin, 0, -kLineEditMargin, 0),
          Qt::AlignLeft | Qt::AlignVCenter};
}

std::optional<TextRoom> RoomOf(const DialogItem& item, QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) {
    if (!label->pixmap().isNull()) return std::nullopt;
    const int m = label->margin();
    return TextRoom{label->contentsRect().adjusted(m, m, -m, -m),
                    static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0)};
  }
  if (auto* check = qobject_cast<QCheckBox*>(w)) {
    QStyleOptionButton option;
    option.initFrom(check);
    option.text = check->text();
    return TextRoom{check->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check),
                    Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic};
  }
  if (auto* button = qobject_cast<QPushButton*>(w)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    if (button->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
    if (button->autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
    return TextRoom{button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button),
                    Qt::AlignCenter | Qt::TextShowMnemonic};
  }
  if (auto* combo = qobject_cast<QComboBox*>(w)) {
    if (combo->lineEdit() != nullptr) return EditRoom(combo->lineEdit());
    QStyleOptionComboBox option;
    option.initFrom(combo);
    return TextRoom{combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo),
                    Qt::AlignLeft | Qt::AlignVCenter};
  }
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return EditRoom(edit);
  if (item.className == WC_BUTTONA && (item.style & BS_TYPEMASK) == BS_GROUPBOX) {
    const int line = w->fontMetrics().height();
    return TextRoom{QRect(kGroupTitleInset, 0, w->width() - 2 * kGroupTitleInset, line),
                    Qt::AlignLeft | Qt::AlignTop};
  }
  return std::nullopt;  // list boxes, trackbars, progress bars, lines: no text of their own
}

// What the control shows now: its text, or a combo box's edit field.
QString Shown(DialogDriver& d, int id) {
  if (auto* combo = qobject_cast<QComboBox*>(d.Widget(id))) return combo->currentText();
  return QString::fromStdString(d.Text(id));
}

// Empty when the control's text fits it, else what is missing.
std::string Unfit(DialogDriver& d, const DialogItem& item) {
  QWidget* w = d.Widget(item.id);
  if (w == nullptr) return "no widget";
  const QString text = Shown(d, item.id);
  const std::optional<TextRoom> room = RoomOf(item, w);
  if (!room || text.isEmpty()) return {};
  const QFontMetrics fm(w->font());
  const int layout = (room->flags & ~Qt::AlignVertical_Mask) | Qt::AlignTop;
  const QRect need = fm.boundingRect(QRect(room->rect.left(), 0, room->rect.width(), 1 << 20), layout, text);
  // The last line may lose part of its descent.
  const int height = need.height() - fm.descent();
  if (need.width() <= room->rect.width() && height <= room->rect.height()) return {};
  return "\"" + text.toStdString() + "\" needs " + std::to_string(need.width()) + " x " + std::to_string(height) +
         " px, has " + std::to_string(room->rect.width()) + " x " + std::to_string(room->rect.height());
}

// Puts `text` into the control as the programs do: a combo box selects the entry.
void Show(DialogDriver& d, int id, const std::string& text) {
  const HWND control = d.Item(id);
  if (qobject_cast<QComboBox*>(d.Widget(id)) != nullptr) {
    const auto chars = reinterpret_cast<LPARAM>(text.c_str());
    LRESULT at = SendMessageA(control, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), chars);
    if (at == CB_ERR) at = SendMessageA(control, CB_ADDSTRING, 0, chars);
    SendMessageA(control, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
  } else {
    ::SetWindowTextA(control, text.c_str());
  }
  d.Pump();
}

struct RunTimeTexts {
  int id;
  std::vector<std::string> texts;
};

class DialogTextsTest : public morlit_test::PanelBenchTest {
 protected:
  void SetUp() override {
    PanelBenchTest::SetUp();
    ASSERT_TRUE(mfc::testing::EnsureApplication());
    app.SetRegistryKey("Morlit");
    // The library opens the bench's adapter without asking.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\dialog_texts_test", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string name = velkon_test::kAdapterName;
    const std::string serial = velkon_test::kAdapterSerial;
    RegSetValueExA(key, "AdapterName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   static_cast<DWORD>(name.size()));
    RegSetValueExA(key, "AdapterSerial", 0, REG_SZ, reinterpret_cast<const BYTE*>(serial.c_str()),
                   static_cast<DWORD>(serial.size()));
    RegCloseKey(key);
  }

  // Measures every control of the dialog's template as it stands, then each
  // run-time text in its control; returns what does not fit, a line each.
  static std::string Unfits(DialogDriver& d, UINT templateId, const std::vector<RunTimeTexts>& runTime) {
    std::string unfit;
    const DialogTemplate* t = FindDialogTemplate(templateId);
    if (t == nullptr) return "no template " + std::to_string(templateId);
    auto check = [&](const DialogItem& item) {
      const std::string why = Unfit(d, item);
      if (!why.empty()) unfit += "\ncontrol " + std::to_string(item.id) + ": " + why;
      return why.empty();
    };
    for (const DialogItem& item : t->items) check(item);
    for (const RunTimeTexts& r : runTime) {
      const auto item = std::find_if(t->items.begin(), t->items.end(), [&](const DialogItem& i) { return i.id == r.id; });
      if (item == t->items.end()) {
        unfit += "\ncontrol " + std::to_string(r.id) + ": not in the template";
        continue;
      }
      for (const std::string& text : r.texts) {
        Show(d, r.id, text);
        if (Shown(d, r.id).toStdString() != text) {
          unfit += "\ncontrol " + std::to_string(r.id) + ": shows \"" + Shown(d, r.id).toStdString() +
                   "\" instead of \"" + text + "\"";
        } else if (!check(*item)) {
          break;  // the first text that does not fit stands for the rest
        }
      }
    }
    return unfit;
  }

  static void Picture(DialogDriver& d, const char* name) {
    const QImage picture = d.Grab();
    ASSERT_FALSE(picture.isNull()) << name;
    const std::filesystem::path out = std::filesystem::path(MORLIT_TEST_OUTPUT_DIR) / name;
    EXPECT_TRUE(picture.save(QString::fromStdString(out.string()), "PNG")) << out;
  }

  CWinApp app{"Morlit"};
  morlit_test::ScopedDisplayDirectory programs{true};
};

std::vector<std::string> SamplePeriodLabels() {
  std::vector<std::string> labels;
  for (int p = kMinSamplePeriod; p <= kMaxSamplePeriod; ++p) labels.push_back(SamplePeriodLabel(p));
  return labels;
}

TEST_F(DialogTextsTest, EveryTextOfThePanelTheSetupDialogAndTheUpdaterFitsItsControl) {
  CDexfenDlg panel;
  bool updaterShown = false;
  bool setupShown = false;
  mfc::testing::RunModal(panel, [&](DialogDriver& d) {
    ::ShowWindow(panel.m_hWnd, SW_RESTORE);
    // A device selected: its settings fill the fields and the labels.
    for (int i = 0; i < 3 && d.Items(IDC_DEVICE_LIST).size() < 2; ++i) d.Click(IDC_REREAD_ALL);
    ASSERT_EQ(d.Items(IDC_DEVICE_LIST).size(), 2u);
    d.Click(IDC_DEVICE_LIST, 0);
    ASSERT_EQ(panel.selectedDevice(), 0x81);
    Picture(d, "panel_device_selected.png");
    EXPECT_EQ(Unfits(d, kPanelDialog,
                       {{IDC_SAMPLE_PERIOD_LABEL, SamplePeriodLabels()},
              {IDC_LAUNCH_READ, {"Stop Read", "Launch Read"}},
              {IDC_TX, {"Run Tx", "Stop Tx"}},
              {IDC_TEST, {"Run Test", "Stop Test"}},
              {IDC_OSCILLOSCOPE, {"Close Osc"}},
              {IDC_SPECTRUM, {"Close CV"}},
              {IDC_LABEL_A, {"A: 1023"}},
              {IDC_LABEL_B, {"B: 1023"}},
              {IDC_LABEL_C, {"C: 1023"}}}),
                "")
        << "the panel";

    // The updater on the panel's open adapter.
    mfc::testing::ScriptNextDialog([&](DialogDriver& u) {
      updaterShown = true;
      EXPECT_EQ(u.Text(IDC_ISP_ADAPTER), "CAN interface");
      Picture(u, "firmware_updater_texts.png");
      EXPECT_EQ(Unfits(u, IDD_ISP_DIALOG,
                         {{IDC_ISP_MONITOR,
                 {"Launch devices search", "Search completed", "Search stoped", "ID: 0xFE", "Selected ID: 0xFE ",
                  "Duble Click", "OnCbnSelchangeCombo1", "Err! Is not digit!", "New CAN ID", "Can`t set new ID",
                  "Set new device Name", "Set Name Error!", "Launch Error", "Launch OK", "File open",
                  "Open bootloader", "Prog: 65528 Bytes", "Warn: 999 No ACK Found", "Program: 64.0KB OK",
                  "Stop: 65536 Bytes sent", "Verify: 65528 Byte", "Verify OK", "Bad Blocks: 999 Found",
                  "Stop: 8192 Bad of 8192"}},
                {IDC_ISP_PROG, {"Stop", "Prog"}},
                {IDC_ISP_LIST, {"Stop", "List"}},
                {IDC_ISP_ID, {"0x00", "0xFE"}},
                {IDC_ISP_NAME, {"Bootloader mode"}},
                {IDC_ISP_ADAPTER, {"No CAN"}}}),
                  "")
          << "the updater";
      u.Dialog().EndDialog(IDCANCEL);
    });
    d.Click(IDC_FIRMWARE_UPDATE);
    mfc::testing::ScriptNextDialog({});

    // "Communication setup" on the same handle, listing the bench's adapter.
    mfc::testing::ScriptNextDialog([&](DialogDriver& s) {
      setupShown = true;
      EXPECT_EQ(s.Text(IDC_ADAPTER_BOX), velkon_test::kAdapterName);
      Picture(s, "communication_setup_texts.png");
      EXPECT_EQ(Unfits(s, IDD_COMMUNICATION_SETUP,
                         {{IDC_ADAPTER_BOX, {"No CAN", velkon_test::kAdapterName}},
                {IDC_SPEED_BOX, {"Disabled", "AUTO", "1000", "125"}}}),
                  "")
          << "the setup dialog";
      s.Key(VK_ESCAPE);
    });
    CAN_Setup_Dialog(panel.m_hWnd, panel.adapterHandle());
    mfc::testing::ScriptNextDialog({});
    panel.EndDialog(IDCANCEL);
  });
  EXPECT_TRUE(updaterShown);
  EXPECT_TRUE(setupShown);
}

}  // namespace
