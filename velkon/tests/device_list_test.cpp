// The device-list exports with a host's real list box and combo box
// (headless Qt), on the simulated bench.
#include "bench_fixture.h"
#include "discovery.h"
#include "live_handles.h"

#include "mfc/collections.h"
#include "mfc/dialog.h"
#include "mfc/testing.h"
#include "qtui/messagebox.h"
#include "sensor/bus_protocol.h"

#include "sim/scenarios.h"

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velkon_test::Box;
using velkon_test::ErrorBox;
using velkon_test::Eventually;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;
using Items = std::vector<std::string>;

constexpr UINT kHostTemplate = 9101;
constexpr int kList = 1000;
constexpr int kCombo = 1001;

// A host dialog with an unsorted list box and a drop-down combo box, as the
// panel and the updater have.
const DialogResource kHostDialog(kHostTemplate,
                                 {"Host", 200, 140, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                  "MS Shell Dlg", 8,
                                  {ListBox(kList, 4, 4, 120, 100, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP),
                                   ComboBox(kCombo, 130, 4, 66, 60)}});

class HostDialog : public CDialog {
 public:
  HostDialog() : CDialog(kHostTemplate) {}
  CListBox list;
  CComboBox combo;

 protected:
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kList, list);
    DDX_Control(dx, kCombo, combo);
  }
};

// What one list call returned and left in its control.
struct Shown {
  int result = 0;
  Items items;
  bool enabled = false;
  std::string text;  // the combo box's edit field
};

class DeviceListTest : public velkon_test::BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    ASSERT_TRUE(mfc::testing::EnsureApplication());
  }
  void TearDown() override {
    discovery_detail::SetThreadStarter(nullptr);
    discovery_detail::SetScanTimeout(0);
    BenchTest::TearDown();
  }

  // Runs `call` inside a shown host dialog and reads back control `id`.
  Shown Show(int id, const std::function<int(HostDialog&)>& call) {
    HostDialog dialog;
    Shown shown;
    mfc::testing::RunModal(dialog, [&](mfc::testing::DialogDriver& d) {
      shown.result = call(dialog);
      shown.items = d.Items(id);
      shown.enabled = d.Enabled(id);
      shown.text = d.Text(id);
      dialog.EndDialog(IDOK);
    });
    return shown;
  }
  Shown List(CAN_HANDLE h, std::int16_t first, std::int16_t last, CByteArray* ids = nullptr,
             CStringArray* names = nullptr) {
    return Show(kList, [&](HostDialog& dlg) { return CAN_GetDeviceListLBox(h, &dlg.list, first, last, ids, names); });
  }
  Shown Combo(CAN_HANDLE h, std::int16_t first, std::int16_t last, CByteArray* ids = nullptr,
              CStringArray* names = nullptr) {
    return Show(kCombo, [&](HostDialog& dlg) { return CAN_GetDeviceListCombo(h, &dlg.combo, first, last, ids, names); });
  }

  // A call that found fewer than `devices` is made again, up to three calls
  // in all: a device that misses its reply window on a loaded machine is
  // found by a later scan, while a call that lists wrongly does so again.
  template <typename Call>
  static auto Again(int devices, Call call) {
    auto outcome = call();
    for (int i = 1; i < 3 && Found(outcome) < devices; ++i) outcome = call();
    return outcome;
  }
  static int Found(const Shown& shown) { return shown.result; }
  static int Found(int result) { return result; }

  sim::BasicDevice& d81 = adapter.Add<sim::BasicDevice>(0x81, "Sensor 81");
  sim::BasicDevice& d85 = adapter.Add<sim::BasicDevice>(0x85, "Sensor 85");
};

TEST_F(DeviceListTest, FoundDevicesFillTheControlAndTheArraysInIdOrder) {
  Open();
  CByteArray ids;
  CStringArray names;
  ids.Add(0x99);
  names.Add("stale");
  const Shown list = Again(2, [&] { return List(handle, 0x80, 0x89, &ids, &names); });
  EXPECT_EQ(list.result, 2);
  EXPECT_EQ(list.items, (Items{"Sensor 81", "Sensor 85"}));
  EXPECT_TRUE(list.enabled);
  ASSERT_EQ(ids.GetSize(), 2);
  EXPECT_EQ(ids[0], 0x81);
  EXPECT_EQ(ids[1], 0x85);
  ASSERT_EQ(names.GetSize(), 2);
  EXPECT_STREQ(names[1].GetString(), "Sensor 85");
  EXPECT_EQ(CAN_ReturnDeviceCount(handle), 2);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), 0x81);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 1), 0x85);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 2), -1);

  const Shown combo = Again(2, [&] { return Combo(handle, 0x80, 0x89); });
  EXPECT_EQ(combo.result, 2);
  EXPECT_EQ(combo.items, (Items{"Sensor 81", "Sensor 85"}));
  EXPECT_EQ(combo.text, "Sensor 81");  // entry 0 selected
  EXPECT_TRUE(combo.enabled);
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(DeviceListTest, NoDeviceFoundIsSaidInTheControl) {
  Open();
  ASSERT_EQ(Again(2, [&] { return List(handle, 0x81, 0x85); }).result, 2);
  const Shown list = List(handle, 0x86, 0x88);
  EXPECT_EQ(list.result, 0);
  EXPECT_EQ(list.items, (Items{"No matching devices"}));
  EXPECT_TRUE(list.enabled);
  EXPECT_EQ(CAN_ReturnDeviceCount(handle), 0);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), -1);
  const Shown combo = Combo(handle, 0x86, 0x88);
  EXPECT_EQ(combo.result, 0);
  EXPECT_EQ(combo.items, (Items{"No devices"}));
  EXPECT_EQ(combo.text, "No devices");
  EXPECT_TRUE(combo.enabled);
}

// The calls that fail before a scan: their text, a disabled control, the
// host's arrays untouched and the previous scan's results still readable.
TEST_F(DeviceListTest, CallsThatFailBeforeTheScanKeepThePreviousResults) {
  struct Case {
    const char* name;
    std::function<CAN_HANDLE()> handleFor;
    std::int16_t first, last;
    int result;
    Items listItems, comboItems;
  };
  CCanHandle neverListed;  // no enumeration yet: no adapter known
  Open();
  ASSERT_EQ(Again(2, [&] { return List(handle, 0x80, 0x89); }).result, 2);
  CCanHandle closed;
  ASSERT_EQ(closed.link.EnumerateAdapters("CAN"), 1);
  const Case cases[] = {
      {"null handle", [] { return CAN_HANDLE{nullptr}; }, 0x80, 0x89, -1, {"CAN_Open critical error"}, {"Critical error"}},
      {"no adapter", [&] { return &neverListed; }, 0x80, 0x89, -1, {"No USB-CAN adapters"}, {"No USB-CAN adapters"}},
      {"last below first", [&] { return handle; }, 0x89, 0x80, -1,
       {"CAN_GetDeviceList: Error in IDs numbers!"}, {"CAN_GetDeviceList: Error in IDs numbers!"}},
      {"last below first, signed", [&] { return handle; }, 0x10, -0x70, -1,
       {"CAN_GetDeviceList: Error in IDs numbers!"}, {"CAN_GetDeviceList: Error in IDs numbers!"}},
      {"adapter not open", [&] { return &closed; }, 0x80, 0x89, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CByteArray ids;
    CStringArray names;
    ids.Add(7);
    names.Add("kept");
    const Shown list = List(c.handleFor(), c.first, c.last, &ids, &names);
    EXPECT_EQ(list.result, c.result);
    EXPECT_EQ(list.items, c.listItems);
    EXPECT_FALSE(list.enabled);
    const Shown combo = Combo(c.handleFor(), c.first, c.last, &ids, &names);
    EXPECT_EQ(combo.result, c.result);
    EXPECT_EQ(combo.items, c.comboItems);
    EXPECT_FALSE(combo.enabled);
    EXPECT_EQ(ids.GetSize(), 1);
    EXPECT_EQ(names.GetSize(), 1);
    EXPECT_EQ(CAN_ReturnDeviceCount(handle), 2);
    EXPECT_EQ(CAN_ReturnDeviceID(handle, 1), 0x85);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(DeviceListTest, WithoutControlsOnlyTheGivenArraysAndTheHandleAreFilled) {
  Open();
  CByteArray ids;
  EXPECT_EQ(Again(2, [&] { return CAN_GetDeviceListLBox(handle, nullptr, 0x80, 0x89, &ids, nullptr); }), 2);
  EXPECT_EQ(ids.GetSize(), 2);
  EXPECT_EQ(Again(1, [&] { return CAN_GetDeviceListCombo(handle, nullptr, 0x85, 0x85, nullptr, nullptr); }), 1);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), 0x85);
  EXPECT_EQ(CAN_GetDeviceListLBox(nullptr, nullptr, 0x80, 0x89, nullptr, nullptr), -1);
  EXPECT_EQ(CAN_GetDeviceListCombo(nullptr, nullptr, 0x80, 0x89, nullptr, nullptr), -1);
}

TEST_F(DeviceListTest, EightBitNamesAreShownAsLatin1) {
  adapter.Add<sim::BasicDevice>(0x86, "Capteur \xE9t\xE9 \xB5");
  Open();
  CStringArray names;
  const Shown list = Again(1, [&] { return List(handle, 0x86, 0x86, nullptr, &names); });
  ASSERT_EQ(list.result, 1);
  ASSERT_EQ(names.GetSize(), 1);
  EXPECT_STREQ(names[0].GetString(), "Capteur \xE9t\xE9 \xB5");
  EXPECT_EQ(list.items, (Items{"Capteur \xE9t\xE9 \xB5"}));
}

TEST_F(DeviceListTest, ThreadThatCannotStartLeavesTheSearchShown) {
  Open();
  discovery_detail::SetThreadStarter([](LPTHREAD_START_ROUTINE, void*) -> HANDLE { return nullptr; });
  const Shown list = List(handle, 0x80, 0x89);
  EXPECT_EQ(list.result, 0);
  EXPECT_EQ(list.items, (Items{"Scan.."}));
  EXPECT_FALSE(list.enabled);
  const Shown combo = Combo(handle, 0x80, 0x89);
  EXPECT_EQ(combo.result, 0);
  EXPECT_EQ(combo.items, (Items{"Search.."}));
  EXPECT_FALSE(combo.enabled);
  EXPECT_EQ(RecordedBoxes(), (std::vector<Box>{Warning("CAN_GetDeviceList: Thread create error"),
                                               Warning("CAN_GetDeviceList: Thread create error")}));
}

// A scan that does not end in time: only a given list box says so, with the
// error box; a combo box, and a call without a control, just return 0. The
// list box's real 2000 ms is waited out once, below.
TEST_F(DeviceListTest, OnlyAGivenListBoxReportsAScanThatTimesOut) {
  // 0x81 to 0x88 take well over 30 ms: 40 ms for the name that never comes,
  // 20 ms for each silent ID. No late reply lands in a later case's scan.
  d81.Override(sensor::GetName, sim::Reply::Silent());
  d85.Override(sensor::GetNameLength, sim::Reply::Silent());
  Open();
  discovery_detail::SetScanTimeout(30);
  // A call without a control: its result only.
  const auto Bare = [](int result) {
    Shown shown;
    shown.result = result;
    return shown;
  };
  struct Case {
    const char* name;
    std::function<Shown()> call;
    Items items;
    const char* text;  // the combo box's edit field, or null
    bool enabled;
    bool box;
  };
  const Case cases[] = {
      {"list box", [&] { return List(handle, 0x81, 0x88); }, {"CAN adapter internal error"}, nullptr, true, true},
      {"combo box", [&] { return Combo(handle, 0x81, 0x88); }, {"Search.."}, "Search..", false, false},
      {"no list box", [&] { return Bare(CAN_GetDeviceListLBox(handle, nullptr, 0x81, 0x88, nullptr, nullptr)); },
       {}, nullptr, false, false},
      {"no combo box", [&] { return Bare(CAN_GetDeviceListCombo(handle, nullptr, 0x81, 0x88, nullptr, nullptr)); },
       {}, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBoxRecorder().Clear();
    const Shown shown = c.call();
    EXPECT_EQ(shown.result, 0);
    EXPECT_EQ(shown.items, c.items);
    if (c.text != nullptr) {
      EXPECT_EQ(shown.text, c.text);
    }
    EXPECT_EQ(shown.enabled, c.enabled);
    EXPECT_EQ(RecordedBoxes().size(), c.box ? 1u : 0u);
    EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), -1);
  }
}

// The one test that waits out the real 2000 ms: 256 IDs take over 5 s.
TEST_F(DeviceListTest, TimedOutScanThenALaterCallWhileItsThreadStillRuns) {
  adapter.Add<sim::BasicDevice>(0x10, "Early");
  Open();
  // A timed-out call whose scan recorded nothing, as when the early device
  // missed its reply window on a loaded machine, is made again (up to three).
  Shown timedOut;
  for (int i = 0; i < 3 && (i == 0 || CAN_ReturnDeviceCount(handle) == 0); ++i) {
    MessageBoxRecorder().Clear();
    timedOut = List(handle, 0x00, 0xFF);
  }
  EXPECT_EQ(timedOut.result, 0);
  EXPECT_EQ(timedOut.items, (Items{"CAN adapter internal error"}));
  EXPECT_TRUE(timedOut.enabled);
  EXPECT_EQ(RecordedBoxes(), (std::vector<Box>{ErrorBox(
                                 "This error case require reconnect USB cable\n\rbetween PC and the USB-CAN "
                                 "adapter.\n\rProbbaly need Reset the adapter device.\n\rCheck CAN adapter "
                                 "hardware and CAN cable.")}));
  // The thread goes on: what it has recorded is counted, no ID is given out.
  EXPECT_EQ(CAN_ReturnDeviceCount(handle), 1);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), -1);
  // A later call replaces it; the old thread's end signal does not end the
  // new wait early: when the call returns, its scan has asked the last ID of
  // its range, where nobody answers, however slow the machine. Nothing of the
  // old scan is mixed in.
  auto askedLast = [&] {
    std::size_t n = 0;
    for (const sim::HostFrame& f : adapter.hostFrames()) {
      n += f.command == sim::kCmdTransmitCanFrame && f.param1 == 0x89 && f.data == velkon_test::Bytes{sensor::GetNameLength};
    }
    return n;
  };
  CByteArray ids;
  auto later = [&] {
    const std::size_t before = askedLast();
    std::size_t after = 0;
    const Shown shown = Show(kCombo, [&](HostDialog& dlg) {
      const int result = CAN_GetDeviceListCombo(handle, &dlg.combo, 0x80, 0x89, &ids, nullptr);
      after = askedLast();
      return result;
    });
    EXPECT_GT(after, before) << "the call returned before its scan had asked its whole range";
    // A device that missed its window is left out; none is added or reordered.
    const Items both = {"Sensor 81", "Sensor 85"};
    EXPECT_TRUE(std::includes(both.begin(), both.end(), shown.items.begin(), shown.items.end()) ||
                (shown.result == 0 && shown.items == Items{"No devices"}))
        << ::testing::PrintToString(shown.items);
    return shown;
  };
  Shown shown = later();
  // A device that missed its window is found by a later call (up to three).
  for (int i = 1; i < 3 && shown.result < 2; ++i) shown = later();
  EXPECT_EQ(shown.result, 2);
  EXPECT_EQ(shown.items, (Items{"Sensor 81", "Sensor 85"}));
  EXPECT_EQ(ids.GetSize(), 2);
  EXPECT_EQ(CAN_ReturnDeviceCount(handle), 2);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), 0x81);
}

// Several threads listing on one handle of the default bench.
class ListCallsOnOneHandleTest : public velkon_test::BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    ASSERT_TRUE(mfc::testing::EnsureApplication());
    sim::PopulateDefaultBus(adapter);
    Open();
  }

  // What one call returned and put into its arrays.
  struct Outcome {
    int result = 0;
    std::vector<std::uint8_t> ids;
    Items names;
    bool operator==(const Outcome&) const = default;
    friend void PrintTo(const Outcome& o, std::ostream* os) {
      *os << o.result << " {";
      for (std::size_t i = 0; i < o.ids.size(); ++i) *os << " 0x" << std::hex << int{o.ids[i]} << std::dec;
      *os << " }";
      for (const std::string& name : o.names) *os << " \"" << name << "\"";
    }
  };
  static Outcome Call(bool combo, CAN_HANDLE h, CListBox* list = nullptr, CComboBox* box = nullptr,
                      std::int16_t first = 0x80, std::int16_t last = 0x89) {
    CByteArray ids;
    CStringArray names;
    Outcome o;
    o.result = combo ? CAN_GetDeviceListCombo(h, box, first, last, &ids, &names)
                     : CAN_GetDeviceListLBox(h, list, first, last, &ids, &names);
    for (INT_PTR i = 0; i < ids.GetSize(); ++i) o.ids.push_back(ids[i]);
    for (INT_PTR i = 0; i < names.GetSize(); ++i) o.names.push_back(names[i].GetString());
    return o;
  }

  // What a loaded machine cannot take from a call's outcome: a device may
  // miss its reply window, but what the call returns is the bench's devices
  // of its range, each once, in ID order, each with its own name.
  void ExpectPartOfTheBench(const Outcome& o, std::uint8_t first = 0x80, std::uint8_t last = 0x89) const {
    SCOPED_TRACE(testing::PrintToString(o));
    EXPECT_EQ(o.result, static_cast<int>(o.ids.size()));
    ASSERT_EQ(o.names.size(), o.ids.size());
    for (std::size_t i = 0; i < o.ids.size(); ++i) {
      EXPECT_GE(o.ids[i], first);
      EXPECT_LE(o.ids[i], last);
      if (i > 0) {
        EXPECT_LT(o.ids[i - 1], o.ids[i]);
      }
      const auto at = std::find(kWholeBench.ids.begin(), kWholeBench.ids.end(), o.ids[i]);
      ASSERT_NE(at, kWholeBench.ids.end());
      EXPECT_EQ(o.names[i], kNames[static_cast<std::size_t>(at - kWholeBench.ids.begin())]);
    }
  }

  // The IDs the scans asked for a name length, in the order the bench heard them.
  std::vector<std::uint8_t> AskedIds(std::size_t fromFrame) const {
    std::vector<std::uint8_t> asked;
    const auto frames = adapter.hostFrames();
    for (std::size_t i = fromFrame; i < frames.size(); ++i) {
      if (frames[i].data == velkon_test::Bytes{sensor::GetNameLength}) asked.push_back(frames[i].param1);
    }
    return asked;
  }

  const Items kNames{"Sensor 81 three-axis", "Sensor 82 reference", "Sensor 84 bench", "Sensor 87"};
  const Outcome kWholeBench{4, {0x81, 0x82, 0x84, 0x87}, kNames};
};

// Threads list ranges of their own on one handle at once, each three times.
// A call that cut into another's scan, stopped it or took its results shows
// on the bench (a scan's run of IDs broken or cut short) or in its outcome (a
// device outside its range, a name not its device's). A device that misses
// its reply window on a loaded machine only leaves one call's list shorter,
// so the whole bench of a range is asked of its calls together.
TEST_F(ListCallsOnOneHandleTest, EveryCallOfEveryThreadGetsTheWholeBench) {
  struct Range {
    std::uint8_t first, last;
    std::vector<std::uint8_t> devices;
  };
  // No range ends just below where another starts, so the bench's record
  // shows where one scan ends and the next begins.
  const Range ranges[] = {
      {0x80, 0x83, {0x81, 0x82}},
      {0x83, 0x89, {0x84, 0x87}},
      {0x80, 0x89, {0x81, 0x82, 0x84, 0x87}},
      {0x82, 0x86, {0x82, 0x84}},
  };
  constexpr std::size_t kThreads = std::size(ranges);
  constexpr int kCalls = 3;
  const std::size_t sent = adapter.hostFrames().size();
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        const bool combo = (t + static_cast<std::size_t>(c)) % 2 == 1;
        outcomes[t].push_back(Call(combo, handle, nullptr, nullptr, ranges[t].first, ranges[t].last));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (std::size_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(testing::Message() << "thread " << t);
    ASSERT_EQ(outcomes[t].size(), static_cast<std::size_t>(kCalls));
    std::set<std::uint8_t> found;
    for (const Outcome& o : outcomes[t]) {
      ExpectPartOfTheBench(o, ranges[t].first, ranges[t].last);
      found.insert(o.ids.begin(), o.ids.end());
    }
    EXPECT_EQ(std::vector<std::uint8_t>(found.begin(), found.end()), ranges[t].devices);
  }

  // The scans ran one after another, each over its whole range.
  const std::vector<std::uint8_t> asked = AskedIds(sent);
  std::multiset<std::pair<int, int>> runs;
  for (std::size_t i = 0; i < asked.size();) {
    std::size_t end = i + 1;
    while (end < asked.size() && asked[end] == asked[end - 1] + 1) ++end;
    runs.emplace(asked[i], asked[end - 1]);
    i = end;
  }
  std::multiset<std::pair<int, int>> calls;
  for (const Range& r : ranges) {
    for (int c = 0; c < kCalls; ++c) calls.emplace(r.first, r.last);
  }
  EXPECT_EQ(runs, calls) << testing::PrintToString(asked);
  EXPECT_TRUE(RecordedBoxes().empty());

  // The handle keeps what the last scan found, as a call of its range returned it.
  ASSERT_FALSE(asked.empty());
  Outcome kept;
  kept.result = CAN_ReturnDeviceCount(handle);
  for (int i = 0; i < kept.result; ++i) kept.ids.push_back(static_cast<std::uint8_t>(CAN_ReturnDeviceID(handle, i)));
  bool keptIsACallsOutcome = false;
  for (std::size_t t = 0; t < kThreads; ++t) {
    if (ranges[t].last != asked.back()) continue;
    for (const Outcome& o : outcomes[t]) keptIsACallsOutcome = keptIsACallsOutcome || (o.result == kept.result && o.ids == kept.ids);
  }
  EXPECT_TRUE(keptIsACallsOutcome) << testing::PrintToString(kept);
}

// Worker threads fill a list box of the user-interface thread while that
// thread lists into its combo box: waiting for its turn, it must go on
// serving what the workers send to its list box.
TEST_F(ListCallsOnOneHandleTest, TheControlsThreadServesOtherCallsWhileItWaitsForItsTurn) {
  constexpr int kWorkers = 3;
  HostDialog dialog;
  mfc::testing::RunModal(dialog, [&](mfc::testing::DialogDriver& d) {
    std::atomic<int> done{0};
    std::vector<Outcome> outcomes(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        outcomes[w] = Call(false, handle, &dialog.list);
        ++done;
      });
    }
    const Outcome own = Call(true, handle, nullptr, &dialog.combo);
    // The workers' last calls may still be filling the list.
    EXPECT_TRUE(d.WaitUntil([&] { return done.load() == kWorkers; }, 30000));
    for (std::thread& t : workers) t.join();
    // A loaded machine may make a device miss its reply window in one call,
    // so each call's list is checked as part of the bench, and each control
    // shows what a call that filled it returned.
    ExpectPartOfTheBench(own);
    EXPECT_EQ(d.Items(kCombo), own.result > 0 ? own.names : Items{"No devices"});
    std::set<std::uint8_t> found(own.ids.begin(), own.ids.end());
    bool listShowsAWorkersCall = false;
    const Items listed = d.Items(kList);
    for (const Outcome& o : outcomes) {
      ExpectPartOfTheBench(o);
      found.insert(o.ids.begin(), o.ids.end());
      listShowsAWorkersCall = listShowsAWorkersCall || listed == (o.result > 0 ? o.names : Items{"No matching devices"});
    }
    EXPECT_TRUE(listShowsAWorkersCall) << testing::PrintToString(listed);
    EXPECT_EQ(std::vector<std::uint8_t>(found.begin(), found.end()), kWholeBench.ids);
    EXPECT_TRUE(d.Enabled(kList));
    dialog.EndDialog(IDOK);
  });
  EXPECT_TRUE(RecordedBoxes().empty());
}

// CAN_Close on one thread while another thread's list call scans: the close
// waits for the call, whose scan runs to its end on a handle still alive.
TEST_F(ListCallsOnOneHandleTest, CloseWaitsForAListCallUnderWay) {
  const std::size_t sent = adapter.hostFrames().size();
  Outcome outcome;
  std::thread caller([&] { outcome = Call(false, handle); });
  // The scan has asked its first IDs: the call holds its turn.
  EXPECT_TRUE(Eventually([&] { return adapter.hostFrames().size() >= sent + 2; }));
  CAN_Close(handle);
  handle = nullptr;
  caller.join();
  // The scan ran to the end of its range (a loaded machine may still make a
  // device miss its time-out, so the devices found are not counted here).
  bool askedLast = false;
  const auto frames = adapter.hostFrames();
  for (std::size_t i = sent; i < frames.size(); ++i) {
    askedLast = askedLast || (frames[i].param1 == 0x89 && frames[i].data == velkon_test::Bytes{sensor::GetNameLength});
  }
  EXPECT_TRUE(askedLast);
  EXPECT_EQ(outcome.result, static_cast<int>(outcome.ids.size()));
  EXPECT_EQ(outcome.names.size(), outcome.ids.size());
  EXPECT_TRUE(RecordedBoxes().empty());
}

// ---- the host's own code run again inside a list call --------------------------

constexpr UINT kNestingTemplate = 9102;
constexpr int kOther = 1002;
constexpr WORD kNestCommand = 2000;

const DialogResource kNestingDialog(
    kNestingTemplate, {"Nesting host", 260, 140, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                       "MS Shell Dlg", 8,
                       {ListBox(kList, 4, 4, 120, 100, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP),
                        ComboBox(kCombo, 130, 4, 66, 60),
                        ListBox(kOther, 200, 4, 56, 100, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP)}});

// A host with a second list box, whose "reread" command lists again.
class NestingHost : public CDialog {
 public:
  NestingHost() : CDialog(kNestingTemplate) {}
  CListBox list;
  CComboBox combo;
  CListBox other;
  std::function<void()> onReread;

 protected:
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kList, list);
    DDX_Control(dx, kCombo, combo);
    DDX_Control(dx, kOther, other);
  }
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
    if (LOWORD(wParam) != kNestCommand) return CDialog::OnCommand(wParam, lParam);
    if (onReread) onReread();
    return TRUE;
  }
};

// Where the host's code runs again while the list call holds its turn.
enum class Reentry {
  kTimerInTheBox,          // a timer of the thread, in the error box's loop
  kPostedCommandInTheBox,  // a command posted to the host, in the error box's loop
  kSentCommandInTheScan,   // a command sent to the host, in the call's wait for its scan
};

struct ReentryCase {
  const char* name;
  Reentry where;
  std::int16_t last;  // the outer call lists 0x81 to `last`
  int result;
  Items items;
};

void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }

// The scan thread of kSentCommandInTheScan: it sends the command to the host
// first, which the list call's wait for the scan serves.
std::atomic<HWND> g_nestingHost{0};
struct StartedScan {
  LPTHREAD_START_ROUTINE body;
  void* parameter;
};
HANDLE SendThenScan(LPTHREAD_START_ROUTINE body, void* parameter) {
  auto* scan = new StartedScan{body, parameter};
  const HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        const StartedScan started = *static_cast<StartedScan*>(p);
        delete static_cast<StartedScan*>(p);
        SendMessageA(g_nestingHost.load(), WM_COMMAND, kNestCommand, 0);
        return started.body(started.parameter);
      },
      scan, 0, nullptr);
  if (thread == nullptr) delete scan;
  return thread;
}

// With real boxes: the library's error box is a modal Qt box whose loop runs
// the thread's timers and messages, as a host's rescan timer or "reread"
// command would run there.
class ReentryTest : public DeviceListTest, public ::testing::WithParamInterface<ReentryCase> {
 protected:
  void SetUp() override {
    DeviceListTest::SetUp();
    SetMessageBoxPresenter(std::make_shared<qtui::QtMessageBoxPresenter>());
  }
  void TearDown() override {
    SetMessageBoxPresenter(nullptr);
    g_nestingHost = 0;
    DeviceListTest::TearDown();
  }

  // Inside the outer call: lists again on the handle into the other two
  // controls, then closes the handle, twice.
  void ListAgainAndClose(mfc::testing::DialogDriver& d, NestingHost& host) {
    host.other.AddString("Other kept");
    host.combo.AddString("Combo kept");
    host.combo.SetCurSel(0);
    const Items list = d.Items(kList);
    const bool listEnabled = d.Enabled(kList);
    CByteArray ids;
    CStringArray names;
    ids.Add(7);
    EXPECT_EQ(CAN_GetDeviceListLBox(handle, &host.other, 0x10, 0x20, &ids, &names), 0);
    EXPECT_EQ(CAN_GetDeviceListCombo(handle, &host.combo, 0x10, 0x20, &ids, &names), 0);
    // Neither call touched its control, the arrays, or the outer call's scan.
    EXPECT_EQ(d.Items(kOther), (Items{"Other kept"}));
    EXPECT_TRUE(d.Enabled(kOther));
    EXPECT_EQ(d.Items(kCombo), (Items{"Combo kept"}));
    EXPECT_EQ(d.Text(kCombo), "Combo kept");
    EXPECT_TRUE(d.Enabled(kCombo));
    EXPECT_EQ(d.Items(kList), list);
    EXPECT_EQ(d.Enabled(kList), listEnabled);
    EXPECT_EQ(ids.GetSize(), 1);
    EXPECT_EQ(names.GetSize(), 0);
    EXPECT_EQ(handle->scanFirstId, 0x81);
    EXPECT_EQ(handle->scanLastId, GetParam().last);
    EXPECT_EQ(handle->link.scanListBox, &host.list);

    CAN_Close(handle);
    closed = true;
    // Closed to the host, but carried out only once the outer call is over.
    EXPECT_FALSE(IsLiveHandle(handle));
    EXPECT_TRUE(adapter.line().open);
    EXPECT_EQ(handle->link.openFlag, 1);
    CAN_Close(handle);
    EXPECT_TRUE(adapter.line().open);
  }

  bool closed = false;
};

TEST_P(ReentryTest, AListCallAndACloseInsideTheCallNeitherWaitNorFreeTheHandleUnderIt) {
  const ReentryCase& c = GetParam();
  const bool inTheBox = c.where != Reentry::kSentCommandInTheScan;
  if (inTheBox) {
    // 0x81 to 0x88 take well over 30 ms; the scan goes on after the call.
    d81.Override(sensor::GetName, sim::Reply::Silent());
    d85.Override(sensor::GetNameLength, sim::Reply::Silent());
  }
  Open();
  if (inTheBox) discovery_detail::SetScanTimeout(30);
  velkon_test::HangGuard guard("in a list call whose own thread lists again and closes");
  NestingHost host;
  int result = -2;
  bool boxShown = false;
  mfc::testing::RunModal(host, [&](mfc::testing::DialogDriver& d) {
    host.onReread = [&] {
      ListAgainAndClose(d, host);
      if (const HWND box = FindWindowA("#32770", "velkon")) PostMessageA(box, WM_COMMAND, IDOK, 0);
    };
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      const HWND box = FindWindowA("#32770", "velkon");
      if (box == 0 || boxShown) return;
      boxShown = true;
      if (c.where == Reentry::kPostedCommandInTheBox) {
        PostMessageA(host.m_hWnd, WM_COMMAND, kNestCommand, 0);
      } else {
        ListAgainAndClose(d, host);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
      }
    });
    if (inTheBox) {
      look.start(5);
    } else {
      g_nestingHost = host.m_hWnd;
      discovery_detail::SetThreadStarter(&SendThenScan);
    }
    result = CAN_GetDeviceListLBox(handle, &host.list, 0x81, c.last, nullptr, nullptr);
    look.stop();
    EXPECT_EQ(d.Items(kList), c.items);
    EXPECT_TRUE(d.Enabled(kList));
    host.EndDialog(IDOK);
  });
  EXPECT_EQ(boxShown, inTheBox);
  EXPECT_EQ(result, c.result);
  ASSERT_TRUE(closed);
  // The outer call carried the close out as it ended.
  handle = nullptr;
  EXPECT_FALSE(adapter.line().open);
}

INSTANTIATE_TEST_SUITE_P(
    Where, ReentryTest,
    ::testing::Values(
        ReentryCase{"TimerInTheBox", Reentry::kTimerInTheBox, 0x88, 0, {"CAN adapter internal error"}},
        ReentryCase{"PostedCommandInTheBox", Reentry::kPostedCommandInTheBox, 0x88, 0, {"CAN adapter internal error"}},
        ReentryCase{"SentCommandInTheScan", Reentry::kSentCommandInTheScan, 0x85, 2, {"Sensor 81", "Sensor 85"}}),
    [](const ::testing::TestParamInfo<ReentryCase>& param) { return std::string(param.param.name); });

}  // namespace
