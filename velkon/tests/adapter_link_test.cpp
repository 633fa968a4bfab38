// Opening, closing and listing adapters against the simulated bench.
#include "bench_fixture.h"

#include <memory>

namespace {

using velkon_test::Box;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;

// Supplies handles whose link has a name but is not open yet, so each test decides when the
// simulated device is first touched and can set up faults or extra adapters before that.
class AdapterLinkTest : public velkon_test::BenchTest {
 protected:
  std::unique_ptr<CCanHandle> NewHandle(const std::string& name = velkon_test::kAdapterName) {
    auto h = std::make_unique<CCanHandle>();
    h->link.adapterName = name;
    return h;
  }
  // The preset text survives when the value cannot be read, which tells an absent setting from an
  // empty one.
  std::string Stored(CAdapterLink& link, const char* value) {
    std::string out = "<missing>";
    link.settings.ReadSettingString(value, out);
    return out;
  }
};

// Compares three views of one open: the line settings the simulator recorded, the link's own
// fields and the stored settings. The second half then checks what CloseAdapter takes back and
// what it leaves.
TEST_F(AdapterLinkTest, OpenInitialisesDeviceStoresSettingsAndStartsThreads) {
  auto h = NewHandle();
  ASSERT_EQ(h->link.OpenAdapter(), 1);
  // A copy of the state right after the open; the check after CloseAdapter has to ask the
  // simulator again.
  const sim::LineState line = adapter.line();
  EXPECT_TRUE(line.open);
  EXPECT_EQ(line.baud, 921600u);
  EXPECT_EQ(line.latencyMs, 2);
  EXPECT_EQ(line.bitMode, 0);
  EXPECT_EQ(line.inTransfer, 8u);
  EXPECT_EQ(line.outTransfer, 8u);
  EXPECT_FALSE(line.eventCharOn);
  EXPECT_FALSE(line.errorCharOn);
  EXPECT_GE(line.resets, 1u);
  EXPECT_EQ(h->link.openFlag, 1);
  EXPECT_NE(h->link.deviceHandle, 0u);
  EXPECT_EQ(h->link.openName, velkon_test::kAdapterName);
  EXPECT_EQ(h->link.openSerial, velkon_test::kAdapterSerial);
  EXPECT_EQ(h->link.adapterSerial, velkon_test::kAdapterSerial);
  EXPECT_EQ(Stored(h->link, "AdapterName"), velkon_test::kAdapterName);
  EXPECT_EQ(Stored(h->link, "AdapterSerial"), velkon_test::kAdapterSerial);
  EXPECT_NE(h->link.txThread, nullptr);
  EXPECT_NE(h->link.rxThread, nullptr);
  EXPECT_TRUE(RecordedBoxes().empty());

  h->link.CloseAdapter();
  EXPECT_FALSE(adapter.line().open);
  EXPECT_EQ(h->link.deviceHandle, 0u);
  EXPECT_EQ(h->link.openFlag, 0);
  // Closing alone leaves the threads running; the handle's destructor stops them.
  EXPECT_NE(h->link.txThread, nullptr);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// Makes one driver call fail per case. Both opens must then return -1, show that step's message
// and leave no device handle, open line or transmit thread, and the same handle must open normally
// once the fault is withdrawn.
TEST_F(AdapterLinkTest, EachFailingInitialisationStepClosesTheDeviceAndIsShown) {
  struct Case {
    sim::Op op;
    const char* message;
  };
  const Case cases[] = {
      {sim::Op::Open, "Error: USB can`t open 'CAN USB Adapter'"},
      {sim::Op::Reset, "Error: can`t Reset device"},
      {sim::Op::SetBitMode, "Error:  can`t Set BitMode"},
      {sim::Op::GetQueueStatus, "Error: can`t get Queue Status"},
      {sim::Op::SetLatencyTimer, "Error: to set Latency Timer"},
      {sim::Op::SetBaudRate, "Error: to set Baud Rate"},
      {sim::Op::SetChars, "Error: disable event and errors"},
      {sim::Op::SetUSBParameters, "Error: to set USB Block Size"},
      {sim::Op::Purge, "Error: clear FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MessageBoxRecorder().Clear();
    auto h = NewHandle();
    // Each case ends with a successful open, which stores AdapterName. The value is deleted here
    // so that the "<missing>" check below shows that a failed open stored nothing.
    RegDeleteValueA(h->link.settings.key, "AdapterName");
    adapter.FailAlways(c.op, ftdi::kIoError);
    // The second attempt gets exactly as far as the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(h->link.OpenAdapter(), -1);
      EXPECT_EQ(h->link.deviceHandle, 0u);
      EXPECT_EQ(h->link.openFlag, 0);
      EXPECT_EQ(h->link.txThread, nullptr);
      EXPECT_FALSE(adapter.line().open);
    }
    // One box per attempt: a repeated failure is shown again, and no further message follows from
    // cleaning up.
    EXPECT_EQ(RecordedBoxes(), (std::vector<Box>{Warning(c.message), Warning(c.message)}));
    EXPECT_EQ(Stored(h->link, "AdapterName"), "<missing>");
    // Setting the result to kOk withdraws the lasting fault, so the next open runs through every
    // step.
    adapter.FailAlways(c.op, ftdi::kOk);
    EXPECT_EQ(h->link.OpenAdapter(), 1);
  }
}

// Having no device to open is not reported to the user, whether the name differs or nothing is
// attached; a driver that cannot list its devices is.
TEST_F(AdapterLinkTest, OpenWithoutMatchingDeviceFailsQuietly) {
  // Differs from the attached adapter's name in letter case alone, so the comparison must be
  // case-sensitive.
  auto wrongCase = NewHandle("can usb adapter");
  EXPECT_EQ(wrongCase->link.OpenAdapter(), -1);
  adapter.Detach();
  auto none = NewHandle();
  EXPECT_EQ(none->link.OpenAdapter(), -1);
  EXPECT_TRUE(RecordedBoxes().empty());
  bench.FailEnumeration(ftdi::kIoError);
  // Attached again so that the failed enumeration, and not an absent device, is what makes this
  // open fail.
  adapter.Attach();
  EXPECT_EQ(none->link.OpenAdapter(), -1);
  EXPECT_EQ(RecordedBoxes(), std::vector<Box>{Warning("Error: can`t get USB devices list")});
}

// Both adapters share a description, so the serial is what tells which of them was opened.
TEST_F(AdapterLinkTest, SameDescriptionOpensFirstInDriverOrder) {
  bench.AddAdapter(velkon_test::kAdapterName, "SIM00002");
  auto h = NewHandle();
  ASSERT_EQ(h->link.OpenAdapter(), 1);
  EXPECT_EQ(h->link.openSerial, velkon_test::kAdapterSerial);
  EXPECT_TRUE(adapter.line().open);
}

TEST_F(AdapterLinkTest, CloseFailuresAreShownAfterTheClose) {
  auto h = NewHandle();
  h->link.CloseAdapter();  // nothing open: nothing happens
  EXPECT_TRUE(RecordedBoxes().empty());
  ASSERT_EQ(h->link.OpenAdapter(), 1);
  h->link.StopLinkThreads();  // keep the threads' own driver calls out of the fault counts
  // Three separate steps of the close are made to fail once each, to show that an early failure
  // does not keep the later steps from running.
  adapter.FailNext(sim::Op::GetQueueStatus, ftdi::kIoError);
  adapter.FailNext(sim::Op::Reset, ftdi::kIoError);
  adapter.FailNext(sim::Op::Close, ftdi::kIoError);
  h->link.CloseAdapter();
  // The boxes are expected in the order of the failed steps: queue status, reset, close.
  EXPECT_EQ(RecordedBoxes(), (std::vector<Box>{Warning("\nGetQueueStatus error!! :0x4X\n"),
                                               Warning("Error: can`t Reset USB chip"),
                                               Warning("Error: fault close USB driver")}));
  // The failed close keeps the handle, so a later close tries again.
  EXPECT_NE(h->link.deviceHandle, 0u);
  // The link counts as closed even though the driver handle is still held, so openFlag and
  // deviceHandle must not be taken for the same thing.
  EXPECT_EQ(h->link.openFlag, 0);
  // Cleared so that the empty list expected below speaks for the second close alone, which meets
  // no faults because each was set for a single call.
  MessageBoxRecorder().Clear();
  h->link.CloseAdapter();
  EXPECT_EQ(h->link.deviceHandle, 0u);
  EXPECT_FALSE(adapter.line().open);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// Unlike CloseAdapter, closing an unplugged adapter also ends both link threads, and it shows no
// box although the device is gone.
TEST_F(AdapterLinkTest, UnpluggedAdapterIsClosedAndThreadsStopped) {
  auto h = NewHandle();
  ASSERT_EQ(h->link.OpenAdapter(), 1);
  adapter.Detach();
  // Set by hand, since the test calls CloseUnpluggedAdapter directly; the flag is expected to be
  // still set afterwards.
  h->link.removedFlag = 1;
  h->link.CloseUnpluggedAdapter();
  EXPECT_EQ(h->link.openFlag, 0);
  EXPECT_EQ(h->link.deviceHandle, 0u);
  EXPECT_EQ(h->link.txThread, nullptr);
  EXPECT_EQ(h->link.rxThread, nullptr);
  EXPECT_EQ(h->link.removedFlag, 1);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// The return value counts the adapters whose description starts with the prefix, while
// adapterCount counts all that are attached: here 2 and 3.
TEST_F(AdapterLinkTest, EnumerateListsByPrefix) {
  bench.AddAdapter("Other serial thing", "OTH00001");
  bench.AddAdapter("CAN USB Adapter 2", "SIM00002");
  auto h = NewHandle();
  EXPECT_EQ(h->link.EnumerateAdapters("CAN USB"), 2);
  EXPECT_EQ(h->link.adapterDescriptions, (std::vector<std::string>{"CAN USB Adapter", "CAN USB Adapter 2"}));
  EXPECT_EQ(h->link.adapterSerials, (std::vector<std::string>{"SIM00001", "SIM00002"}));
  EXPECT_EQ(h->link.adapterRates, (std::vector<std::uint16_t>{0, 0}));
  EXPECT_EQ(h->link.adapterCount, 3);

  EXPECT_EQ(h->link.EnumerateAdapters(""), 3);  // an empty prefix lists everything
  EXPECT_EQ(h->link.adapterDescriptions.size(), 3u);

  // Preset to a recognisable value: when adapters are attached but none matches, the lists are
  // emptied and the selection stays as it was, without a box.
  h->link.selectedIndex = 1;
  EXPECT_EQ(h->link.EnumerateAdapters("PCAN"), 0);
  EXPECT_TRUE(h->link.adapterDescriptions.empty());
  EXPECT_TRUE(h->link.adapterSerials.empty());
  EXPECT_EQ(h->link.selectedIndex, 1);
  EXPECT_EQ(h->link.adapterCount, 3);
  EXPECT_TRUE(RecordedBoxes().empty());

  bench.FailEnumeration(ftdi::kIoError);
  // A failed enumeration gives -1, which keeps it apart from the 0 for no match.
  EXPECT_EQ(h->link.EnumerateAdapters(""), -1);
  EXPECT_EQ(RecordedBoxes(), std::vector<Box>{Warning("Can`t get adapters number")});
}

// With nothing attached at all, the lists get one placeholder row although the result is 0, so
// callers must go by the return value and not by the size of the lists.
TEST_F(AdapterLinkTest, EnumerateWithNothingAttachedListsNoCan) {
  adapter.Detach();
  auto h = NewHandle();
  // Starts at 0 so that the change to -1 is visible; the case with no matching prefix leaves the
  // selection alone.
  h->link.selectedIndex = 0;
  EXPECT_EQ(h->link.EnumerateAdapters(""), 0);
  EXPECT_EQ(h->link.adapterDescriptions, std::vector<std::string>{"No CAN"});
  EXPECT_EQ(h->link.adapterSerials, std::vector<std::string>{""});
  EXPECT_EQ(h->link.adapterRates, std::vector<std::uint16_t>{0});
  EXPECT_EQ(h->link.selectedIndex, -1);
  EXPECT_EQ(h->link.adapterCount, 0);
  EXPECT_EQ(RecordedBoxes(), std::vector<Box>{Warning("No one USB-CAN Adapter\nnot connected to PC.")});
}

TEST_F(AdapterLinkTest, FindBySerialTakesLastMatch) {
  bench.AddAdapter("Second", "SIM00002");
  bench.AddAdapter("Third", "XYZ00003");
  auto h = NewHandle();
  std::string description = "unchanged";
  // "SIM" fits both SIM00001 and SIM00002, and the later one supplies the description. The result
  // is 1 despite two matches, so it says whether something was found, not how many.
  EXPECT_EQ(h->link.FindAdapterBySerial("SIM", description), 1);
  EXPECT_EQ(description, "Second");
  EXPECT_EQ(h->link.FindAdapterBySerial("XYZ00003", description), 1);
  EXPECT_EQ(description, "Third");
  // Put back so that the check after the next two calls shows that neither an unknown serial nor a
  // null one writes to the output.
  description = "unchanged";
  EXPECT_EQ(h->link.FindAdapterBySerial("NONE", description), 0);
  EXPECT_EQ(h->link.FindAdapterBySerial(nullptr, description), 0);
  EXPECT_EQ(description, "unchanged");
  bench.FailEnumeration(ftdi::kIoError);
  // Fails with -1 and without a box, whereas EnumerateAdapters shows a warning for the same driver
  // error.
  EXPECT_EQ(h->link.FindAdapterBySerial("SIM", description), -1);
  EXPECT_TRUE(RecordedBoxes().empty());
}

}  // namespace
