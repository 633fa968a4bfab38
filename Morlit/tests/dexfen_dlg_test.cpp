// The panel's window with its real controls, headless, on the simulated bench.
#include "dexfen_dlg.h"

#include "app_win_reg.h"
#include "display_fixture.h"
#include "panel_bench.h"

#include "mfc/testing.h"
#include "sensor/bus_protocol.h"
#include "win/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using morlit_test::Bytes;
using morlit_test::Eventually;
using mfc::testing::DialogDriver;
using velkon_test::Box;
using velkon_test::RecordedBoxes;

Box FrameworkBox(const std::string& text) { return {text, "Morlit", MB_ICONEXCLAMATION}; }

class PanelDialogTest : public morlit_test::PanelBenchTest {
 protected:
  void SetUp() override {
    PanelBenchTest::SetUp();
    ASSERT_TRUE(mfc::testing::EnsureApplication());
    app.SetRegistryKey("Morlit");
    StoreAdapterChoice();
  }

  // The library opens the bench's adapter without asking.
  void StoreAdapterChoice();

  // Runs the panel; `script` acts on it once it shows.
  void RunPanel(const std::function<void(CDexfenDlg&, DialogDriver&)>& script) {
    CDexfenDlg dialog;
    mfc::testing::RunModal(dialog, [&](DialogDriver& driver) {
      script(dialog, driver);
      dialog.EndDialog(IDCANCEL);
    });
  }

  std::string ProfileString(const char* name) {
    return AfxGetApp()->GetProfileString("Variables", name, "<missing>").str();
  }
  int ProfileInt(const char* name) {
    return static_cast<int>(AfxGetApp()->GetProfileInt("Variables", name, -7));
  }

  // Waits until `device` has heard `count` payloads; the last of them.
  Bytes LastHeard(const sim::BasicDevice& device, std::size_t count) {
    EXPECT_TRUE(Eventually([&] { return device.Received().size() >= count; }));
    const auto heard = device.Received();
    return heard.empty() ? Bytes{} : heard.back();
  }

  // The scan and the record reads ask each device with time-outs of a few
  // tens of milliseconds on a real-time bench: on a loaded machine a device
  // may miss one, so a scan that lists fewer than both sensors, or leaves a
  // record as it was before any read (all zero, which no sensor holds), is
  // repeated (at most three times).
  void ExpectBothListed(DialogDriver& driver) {
    const auto& dialog = static_cast<const CDexfenDlg&>(driver.Dialog());
    auto missed = [&] {
      return driver.Items(IDC_DEVICE_LIST).size() < 2 || dialog.settingsRecord(0) == sensor::DeviceSettings{} ||
             dialog.settingsRecord(1) == sensor::DeviceSettings{};
    };
    for (int i = 0; i < 3 && missed(); ++i) driver.Click(IDC_REREAD_ALL);
    ASSERT_EQ(driver.Items(IDC_DEVICE_LIST),
              (std::vector<std::string>{"Sensor 81 three-axis", "Sensor 82 reference"}));
  }

  void SelectSensor81(DialogDriver& driver) {
    ExpectBothListed(driver);
    driver.Click(IDC_DEVICE_LIST, 0);
    ASSERT_EQ(driver.Items(IDC_DEVICE_LIST).at(0), "Sensor 81 three-axis");
  }

  // Sensor 0x81 selected and told to transmit, the sample period at 2500 per
  // second, both displays started.
  void SensorAt2500WithBothDisplays(DialogDriver& driver) {
    SelectSensor81(driver);
    ::SetWindowTextA(driver.Item(IDC_SAMPLE_PERIOD), "49");
    driver.Key(VK_RETURN, IDC_SAMPLE_PERIOD);
    driver.Click(IDC_TX);  // TxRun
    driver.Click(IDC_OSCILLOSCOPE);
    driver.Click(IDC_SPECTRUM);
  }

  // Once the acquisition has stopped: both blocks hold sensor 0x81's samples
  // of the given period in order, a whole trace of them, up to the last one
  // read before the channels closed (a few more may have been sent
  // meanwhile). Returns the sensor's number of the newest one, 0 on failure.
  std::uint64_t ExpectSensor81sNewestSamples(CDexfenDlg& dialog, double period) {
    const OscilloscopeBlock& osc = *dialog.displays().oscilloscopeView();
    const SpectrumBlock& spectrum = *dialog.displays().spectrumView();
    auto holdsAsNewest = [&](std::uint64_t n) {
      const auto s = sensor81.Expected(n, period);
      return spectrum.samples[2 * 1999] == static_cast<float>(s.value1) &&
             osc.trace[1][499] == ScreenRowOf(s.value2) && osc.trace[2][499] == ScreenRowOf(s.value3);
    };
    std::uint64_t last = sensor81.SamplesSent() - 1;
    while (last >= kTraceLength && !holdsAsNewest(last)) --last;
    if (last < static_cast<std::uint64_t>(kTraceLength)) {
      ADD_FAILURE() << "the newest pushed sample is none the sensor sent";
      return 0;
    }
    for (int j = 0; j < kTraceLength; ++j) {
      const auto s = sensor81.Expected(last - j, period);
      if (spectrum.samples[2 * (1999 - j)] != static_cast<float>(s.value1) ||
          osc.trace[0][499 - j] != ScreenRowOf(s.value1) || osc.trace[1][499 - j] != ScreenRowOf(s.value2) ||
          osc.trace[2][499 - j] != ScreenRowOf(s.value3)) {
        ADD_FAILURE() << "sample " << last - j << ", " << j << " before the newest, is not in the blocks";
        return 0;
      }
    }
    return last;
  }

  CWinApp app{"Morlit"};
  morlit_test::ScopedDisplayDirectory programs{true};
};

void PanelDialogTest::StoreAdapterChoice() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\dexfen_dlg_test", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::string name = velkon_test::kAdapterName;
  const DWORD rate = 500;
  RegSetValueExA(key, "AdapterName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                 static_cast<DWORD>(name.size()));
  RegSetValueExA(key, "AdapterBaudrate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&rate), sizeof rate);
  RegCloseKey(key);
}

TEST(PanelWithoutAdapterTest, StartsMinimisedWithNoDeviceAndDisabledControls) {
  velkon_test::ScopedSettingsStore store;
  sim::Bench bench{sim::BenchOptions{.realTime = true, .paced = false}};
  sim::BenchRegistration registration{bench};
  ASSERT_TRUE(mfc::testing::EnsureApplication());
  CWinApp app{"Morlit"};
  app.SetRegistryKey("Morlit");
  CAppWinReg().WriteInt("first", 5);
  {
    CDexfenDlg dialog;
    mfc::testing::RunModal(dialog, [&](DialogDriver& driver) {
      EXPECT_TRUE(driver.Minimized());
      EXPECT_NE(dialog.adapterHandle(), nullptr);
      const auto items = driver.Items(IDC_DEVICE_LIST);
      EXPECT_LE(items.size(), 1u);
      for (int id : {IDC_NEGATIVE, IDC_POSITIVE, IDC_DELAY, IDC_DATA_SEND_POSITION, IDC_ADC_READ_POSITION,
                     IDC_TX, IDC_RES, IDC_SET_DEFAULT, IDC_SLIDER_A, IDC_SLIDER_B, IDC_SLIDER_C}) {
        EXPECT_FALSE(driver.Enabled(id)) << id;
      }
      // A status text of the scan is no device: selecting it selects nothing.
      if (!items.empty()) {
        driver.Click(IDC_DEVICE_LIST, 0);
        EXPECT_EQ(dialog.selectedDevice(), 0);
        EXPECT_FALSE(driver.Enabled(IDC_TX));
      }
      driver.Click(IDC_SET_RESET);
      driver.Click(IDC_LAUNCH_READ);
      driver.Click(IDC_LAUNCH_READ);
      EXPECT_FALSE(dialog.isReading());
      dialog.EndDialog(IDCANCEL);
    });
  }
  EXPECT_EQ(static_cast<int>(app.GetProfileInt("Variables", "first", 0)), kFirstRunMarker);
  EXPECT_EQ(app.GetProfileString("Variables", "Adapter", "<missing>").str(), "");
}

TEST_F(PanelDialogTest, StartsMinimisedListsTheDevicesInScanOrderAndShowsARecord) {
  sensor81.Override(sensor::GetSettings,
                    sim::Reply::Of({0x34, 0x02, 0x56, 0x00, 0xFF, 0x03, 0x07, 0x09, 0x10, 0x27, 0x05, 0x06, 0x08}));
  RunPanel([&](CDexfenDlg& dialog, DialogDriver& driver) {
    EXPECT_TRUE(driver.Minimized());
    ExpectBothListed(driver);
    for (int id : {IDC_NEGATIVE, IDC_POSITIVE, IDC_DELAY, IDC_DATA_SEND_POSITION, IDC_ADC_READ_POSITION,
                   IDC_TX, IDC_RES, IDC_SET_DEFAULT, IDC_SLIDER_A, IDC_SLIDER_B, IDC_SLIDER_C}) {
      EXPECT_FALSE(driver.Enabled(id)) << id;
    }
    for (int id : {IDC_SET_RESET, IDC_TEST, IDC_SAMPLE_PERIOD, IDC_LAUNCH_READ}) EXPECT_TRUE(driver.Enabled(id)) << id;
    EXPECT_EQ(driver.Text(IDC_POSITIVE), "");
    EXPECT_EQ(driver.Text(IDC_LABEL_A), "");
    EXPECT_EQ(driver.Text(IDC_SAMPLE_PERIOD), "99");
    EXPECT_EQ(driver.Text(IDC_SAMPLE_PERIOD_LABEL), "Sample period:\n800.0 uS");

    driver.Click(IDC_DEVICE_LIST, 0);
    EXPECT_EQ(dialog.selectedDevice(), 0x81);
    EXPECT_EQ(dialog.selectedRecord(), 0);
    EXPECT_EQ(driver.Text(IDC_LABEL_A), "A: 564");
    EXPECT_EQ(driver.Text(IDC_LABEL_B), "B: 86");
    EXPECT_EQ(driver.Text(IDC_LABEL_C), "C: 1023");
    EXPECT_EQ(driver.Text(IDC_ADC_READ_POSITION), "7");
    EXPECT_EQ(driver.Text(IDC_DATA_SEND_POSITION), "10000");
    EXPECT_EQ(driver.Text(IDC_NEGATIVE), "5");
    EXPECT_EQ(driver.Text(IDC_POSITIVE), "6");
    EXPECT_EQ(driver.Text(IDC_DELAY), "8");
    EXPECT_TRUE(driver.Enabled(IDC_SLIDER_B));

    driver.Click(IDC_DEVICE_LIST, 1);
    EXPECT_EQ(dialog.selectedDevice(), 0x82);
    EXPECT_EQ(driver.Text(IDC_LABEL_A), "A: 512");
    EXPECT_EQ(driver.Text(IDC_POSITIVE), "20");
  });
  EXPECT_EQ(ProfileInt("first"), kFirstRunMarker);
  EXPECT_EQ(ProfileString("Adapter"), "");
}

TEST_F(PanelDialogTest, EveryCommandButtonAndToggleSendsItsPayload) {
  RunPanel([&](CDexfenDlg& dialog, DialogDriver& driver) {
    // "Set-Reset All" goes to every device, whatever is selected.
    const std::size_t heard82 = sensor82.Received().size();
    driver.Click(IDC_SET_RESET_ALL);
    EXPECT_EQ(LastHeard(sensor82, heard82 + 1), (Bytes{0xF0, 0, 0, 4}));
    SelectSensor81(driver);
    const std::size_t before = sensor81.Received().size();
    struct Case {
      int button;
      Bytes payload;
      const char* caption;  // of the button afterwards, or null
    };
    const std::vector<Case> cases = {
        {IDC_SET_RESET, {0xF0, 0, 0, 4}, nullptr},  {IDC_SET_DEFAULT, {0xF5, 0, 0, 4}, nullptr},
        {IDC_RES, {0xE5, 0, 0, 4}, nullptr},        {IDC_TX, {0xE8, 0, 0, 4}, "Stop Tx"},
        {IDC_TX, {0xE9, 0, 0, 4}, "Run Tx"},        {IDC_TX, {0xE8, 0, 0, 4}, "Stop Tx"},
        {IDC_TEST, {0xE6, 0, 0, 4}, "Stop Test"},   {IDC_TEST, {0xE7, 0, 0, 4}, "Run Test"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
      driver.Click(cases[i].button);
      EXPECT_EQ(LastHeard(sensor81, before + i + 1), cases[i].payload) << i;
      if (cases[i].caption != nullptr) {
        EXPECT_EQ(driver.Text(cases[i].button), cases[i].caption) << i;
      }
    }
    EXPECT_TRUE(dialog.txState());
    EXPECT_FALSE(dialog.testState());
  });
}

TEST_F(PanelDialogTest, EnterInAValueFieldSendsOnlyAValidValue) {
  RunPanel([&](CDexfenDlg&, DialogDriver& driver) {
    SelectSensor81(driver);
    struct Case {
      int field;
      const char* text;
      Bytes payload;        // empty: nothing sent
      const char* message;  // the framework's box, or null
    };
    const std::vector<Case> cases = {
        {IDC_POSITIVE, "200", {0xEF, 200}, nullptr},
        {IDC_NEGATIVE, "0", {0xEE, 0}, nullptr},
        {IDC_DELAY, "255", {0xED, 255}, nullptr},
        {IDC_DATA_SEND_POSITION, "70000", {0xEB, 0x70, 0x11}, nullptr},
        {IDC_ADC_READ_POSITION, "300", {0xEC, 0x2C, 0x04}, nullptr},
        {IDC_POSITIVE, "256", {}, "Enter an integer between 0 and 255."},
        {IDC_NEGATIVE, "", {}, "Enter an integer between 0 and 255."},
        {IDC_DELAY, "abc", {}, "Enter an integer between 0 and 255."},
        {IDC_DATA_SEND_POSITION, "-3", {}, "Enter a positive integer."},
        {IDC_ADC_READ_POSITION, "x1", {}, "Enter a positive integer."},
        {IDC_SAMPLE_PERIOD, "twelve", {}, "Enter an integer."},
        {IDC_SAMPLE_PERIOD, "300", {}, "Enter an integer between 49 and 255."},
        {IDC_SAMPLE_PERIOD, "48", {}, "Enter an integer between 49 and 255."},
    };
    for (const Case& c : cases) {
      // Every field starts valid, so only the case's field can fail.
      for (int id : {IDC_POSITIVE, IDC_NEGATIVE, IDC_DELAY, IDC_DATA_SEND_POSITION, IDC_ADC_READ_POSITION}) {
        ::SetWindowTextA(driver.Item(id), "1");
      }
      ::SetWindowTextA(driver.Item(IDC_SAMPLE_PERIOD), "99");
      ::SetWindowTextA(driver.Item(c.field), c.text);
      MessageBoxRecorder().Clear();
      const std::size_t before = sensor81.Received().size();
      driver.Key(VK_RETURN, c.field);
      EXPECT_TRUE(driver.Dialog().m_hWnd != 0) << c.text;
      if (c.payload.empty()) {
        EXPECT_EQ(RecordedBoxes(), std::vector<Box>{FrameworkBox(c.message)}) << c.field << " " << c.text;
        EXPECT_TRUE(driver.HasFocus(c.field)) << c.field << " " << c.text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sensor81.Received().size(), before) << c.field << " " << c.text;
      } else {
        EXPECT_TRUE(RecordedBoxes().empty()) << c.text;
        EXPECT_EQ(LastHeard(sensor81, before + 1), c.payload) << c.field << " " << c.text;
      }
    }
  });
  EXPECT_EQ(ProfileInt("Sample_period"), -7);  // never stored
}

TEST_F(PanelDialogTest, TheSamplePeriodIsStoredAndRunsTheSyncTimer) {
  RunPanel([&](CDexfenDlg& dialog, DialogDriver& driver) {
    // Empty device fields fail first: nothing is stored.
    ::SetWindowTextA(driver.Item(IDC_SAMPLE_PERIOD), "100");
    driver.Key(VK_RETURN, IDC_SAMPLE_PERIOD);
    EXPECT_EQ(RecordedBoxes().back(), FrameworkBox("Enter an integer between 0 and 255."));
    EXPECT_EQ(ProfileInt("Sample_period"), -7);

    SelectSensor81(driver);
    struct Case {
      const char* text;
      int stored;
      const char* label;
      double rate;
    };
    driver.Click(IDC_LAUNCH_READ);
    for (const Case& c : {Case{"49", 49, "Sample period:\n400.0 uS", 2500.0},
                          Case{"255", 255, "Sample period:\n2048.0 uS", 488.28125},
                          Case{"100", 100, "Sample period:\n808.0 uS", 16e6 / (128 * 101)}}) {
      ::SetWindowTextA(driver.Item(IDC_SAMPLE_PERIOD), c.text);
      driver.Key(VK_RETURN, IDC_SAMPLE_PERIOD);
      EXPECT_EQ(ProfileInt("Sample_period"), c.stored);
      EXPECT_EQ(driver.Text(IDC_SAMPLE_PERIOD_LABEL), c.label);
      EXPECT_FLOAT_EQ(dialog.samplesPerSecond(), static_cast<float>(c.rate));
      EXPECT_TRUE(Eventually([&] { return std::abs(adapter.syncRate() - c.rate) < 1e-6; })) << c.text;
    }
    driver.Click(IDC_LAUNCH_READ);
    EXPECT_TRUE(Eventually([&] { return adapter.syncRate() == 0.0; }));
  });
  // The next start takes the stored period.
  RunPanel([&](CDexfenDlg& dialog, DialogDriver& driver) {
    EXPECT_EQ(dialog.samplePeriodCount(), 100);
    EXPECT_EQ(driver.Text(IDC_SAMPLE_PERIOD), "100");
  });
}

TEST_F(PanelDialogTest, TrackbarsSendTheirValueAndKeepItInTheRecord) {
  RunPanel([&](CDexfenDlg& dialog, DialogDriver& driver) {
    SelectSensor81(driver);
    struct Case {
      int slider;
      int label;
      WPARAM key;
      int expected;
      Bytes payload;
      const char* text;
    };
    // The bench's defaults are 512; a line moves 1, a page 16.
    for (const Case& c : {Case{IDC_SLIDER_A, IDC_LABEL_A, VK_RIGHT, 513, {0xF1, 0x01, 0x02}, "A: 513"},
                          Case{IDC_SLIDER_B, IDC_LABEL_B, VK_NEXT, 528, {0xF2, 0x10, 0x02}, "B: 528"},
                          Case{IDC_SLIDER_C, IDC_LABEL_C, VK_END, 1023, {0xF3, 0xFF, 0x03}, "C: 1023"},
                          Case{IDC_SLIDER_A, IDC_LABEL_A, VK_HOME, 0, {0xF1, 0x00, 0x00}, "A: 0"}}) {
      const std::size_t before = sensor81.Received().size();
      driver.Key(c.key, c.slider);
      EXPECT_EQ(driver.Text(c.label), c.text);
      EXPECT_EQ(LastHeard(sensor81, before + 1), c.payload) << c.text;
      EXPECT_GE(sensor81.Received().size(), before + 1) << c.text;
    }
    EXPECT_EQ(dialog.settingsRecord(0).a, 0);
    EXPECT_EQ(dialog.settingsRecord(0).b, 528);
    EXPECT_EQ(dialog.settingsRecord(0).c, 1023);
    EXPECT_EQ(sensor81.Settings().c, 1023);
  });
}

TEST_F(PanelDialogTest, AcquisitionFillsBothBlocksAndRereadStopsIt) {
  RunPanel([&](CDexfenDlg& dialog, DialogDriver& driver) {
    SensorAt2500WithBothDisplays(driver);
    EXPECT_EQ(driver.Text(IDC_OSCILLOSCOPE), "Close Osc");
    EXPECT_EQ(driver.Text(IDC_SPECTRUM), "Close CV");
    EXPECT_EQ(dialog.displays().oscilloscopeView()->sampleRateHz, 2500);

    driver.Click(IDC_LAUNCH_READ);
    EXPECT_EQ(driver.Text(IDC_LAUNCH_READ), "Stop Read");
    EXPECT_TRUE(dialog.isReading());
    EXPECT_TRUE(Eventually([&] { return adapter.syncRate() == 2500.0; }));
    // Well over a trace's length, so that a reader lagging on a loaded machine
    // still has pushed a whole trace when reading stops.
    ASSERT_TRUE(driver.WaitUntil([&] { return sensor81.SamplesSent() >= 1500; }, 10000));

    driver.Click(IDC_REREAD_ALL);
    EXPECT_FALSE(dialog.isReading());
    EXPECT_EQ(driver.Text(IDC_LAUNCH_READ), "Launch Read");
    EXPECT_TRUE(Eventually([&] { return adapter.syncRate() == 0.0; }));
    EXPECT_FALSE(driver.Enabled(IDC_TX));
    ExpectBothListed(driver);

    ExpectSensor81sNewestSamples(dialog, 1.0 / 2500.0);
    driver.Click(IDC_OSCILLOSCOPE);
    EXPECT_EQ(driver.Text(IDC_OSCILLOSCOPE), "Oscilloscope");
    EXPECT_EQ(dialog.displays().oscilloscopeView(), nullptr);
  });
}

}  // namespace

namespace {

TEST_F(PanelDialogTest, AMissingDisplayKeepsItsCaptionAndEnterInTheListKeepsTheDialogOpen) {
  INT_PTR result = 0;
  {
    CDexfenDlg dialog;
    result = mfc::testing::RunModal(dialog, [&](DialogDriver& driver) {
      {
        morlit_test::ScopedDisplayDirectory empty(false);
        driver.Click(IDC_OSCILLOSCOPE);
        driver.Click(IDC_SPECTRUM);
        EXPECT_EQ(driver.Text(IDC_OSCILLOSCOPE), "Oscilloscope");
        EXPECT_EQ(driver.Text(IDC_SPECTRUM), "Spectrum");
        EXPECT_EQ(dialog.displays().oscilloscopeView(), nullptr);
        EXPECT_EQ(dialog.displays().spectrumView(), nullptr);
      }
      // Enter on the list: the empty device fields fail, the dialog stays.
      MessageBoxRecorder().Clear();
      driver.Key(VK_RETURN, IDC_DEVICE_LIST);
      ASSERT_FALSE(RecordedBoxes().empty());
      EXPECT_EQ(RecordedBoxes().front(), FrameworkBox("Enter an integer between 0 and 255."));
      EXPECT_TRUE(driver.Visible(IDC_DEVICE_LIST));
      driver.Key(VK_ESCAPE);
    });
  }
  EXPECT_EQ(result, IDCANCEL);
}

}  // namespace

namespace {

TEST_F(PanelDialogTest, FirmwareUpdateRunsTheUpdaterAndScansAgain) {
  RunPanel([&](CDexfenDlg& dialog, DialogDriver& driver) {
    SelectSensor81(driver);
    EXPECT_TRUE(driver.Enabled(IDC_TX));
    MessageBoxRecorder().Clear();
    mfc::testing::ScriptNextDialog([](DialogDriver& updater) { updater.Dialog().EndDialog(IDCANCEL); });
    driver.Click(IDC_FIRMWARE_UPDATE);
    mfc::testing::ScriptNextDialog({});
    // The updater's scan replaced the handle's results: the panel scans again.
    EXPECT_FALSE(driver.Enabled(IDC_TX));
    ExpectBothListed(driver);
    EXPECT_EQ(dialog.selectedDevice(), 0x81);
  });
}

}  // namespace

namespace {

// The updater opened during an acquisition leaves it running: the lamp stays
// green and the samples go on at the timer's rate into both blocks, framed as
// the sensor sent them. The rescan after the updater waits for the
// acquisition's end; meanwhile the list's entries keep their devices, even
// though the updater's own list call replaced the handle's results.
TEST_F(PanelDialogTest, FirmwareUpdateDuringAnAcquisitionLeavesItRunning) {
  RunPanel([&](CDexfenDlg& dialog, DialogDriver& driver) {
    SensorAt2500WithBothDisplays(driver);
    driver.Click(IDC_LAUNCH_READ);
    ASSERT_TRUE(driver.WaitUntil([&] { return dialog.lampShowsReading(); }));
    ASSERT_TRUE(driver.WaitUntil([&] { return sensor81.SamplesSent() >= 100; }, 10000));

    const CAN_HANDLE panelHandle = dialog.adapterHandle();
    mfc::testing::ScriptNextDialog([&](DialogDriver& updater) {
      // As the updater's re-list does: a list call of its own range, made
      // again (up to three calls) if 0x82 missed its reply window.
      for (int i = 0; i < 3 && CAN_GetDeviceListLBox(panelHandle, nullptr, 0x82, 0x82, nullptr, nullptr) < 1; ++i) {
      }
      updater.Dialog().EndDialog(IDCANCEL);
    });
    driver.Click(IDC_FIRMWARE_UPDATE);
    mfc::testing::ScriptNextDialog({});
    ASSERT_EQ(CAN_ReturnDeviceID(panelHandle, 0), 0x82);

    const std::uint64_t sentAfterUpdater = sensor81.SamplesSent();
    const std::size_t heard81 = sensor81.Received().size();
    const std::size_t heard82 = sensor82.Received().size();
    EXPECT_TRUE(dialog.isReading());
    EXPECT_TRUE(dialog.lampShowsReading());
    EXPECT_EQ(driver.Text(IDC_LAUNCH_READ), "Stop Read");
    EXPECT_EQ(adapter.syncRate(), 2500.0);
    EXPECT_TRUE(dialog.rescanWaitsForStop());
    EXPECT_EQ(driver.Items(IDC_DEVICE_LIST), (std::vector<std::string>{"Sensor 81 three-axis", "Sensor 82 reference"}));
    driver.Click(IDC_DEVICE_LIST, 1);
    EXPECT_EQ(dialog.selectedDevice(), 0x82);
    driver.Click(IDC_DEVICE_LIST, 0);
    EXPECT_EQ(dialog.selectedDevice(), 0x81);
    EXPECT_TRUE(driver.Enabled(IDC_TX));

    // Well over a trace's length after the updater closed.
    ASSERT_TRUE(driver.WaitUntil([&] { return sensor81.SamplesSent() >= sentAfterUpdater + 1500; }, 10000));
    // No scan asked the devices while the acquisition ran.
    EXPECT_EQ(sensor81.Received().size(), heard81);
    EXPECT_EQ(sensor82.Received().size(), heard82);

    driver.Click(IDC_LAUNCH_READ);
    EXPECT_FALSE(dialog.isReading());
    EXPECT_FALSE(dialog.lampShowsReading());
    const std::uint64_t newest = ExpectSensor81sNewestSamples(dialog, 1.0 / 2500.0);
    EXPECT_GE(newest, sentAfterUpdater + kTraceLength);
    // Stopping ran the rescan that waited.
    EXPECT_FALSE(dialog.rescanWaitsForStop());
    EXPECT_GT(sensor82.Received().size(), heard82);
    EXPECT_FALSE(driver.Enabled(IDC_TX));
    ExpectBothListed(driver);
    EXPECT_EQ(CAN_ReturnDeviceID(panelHandle, 0), 0x81);
  });
}

}  // namespace
