// The Prog and Verify buttons, and the programming and verification runs.
#include "hex_reader.h"
#include "isp_dialog.h"
#include "library_message.h"

#include "sensor/boot_protocol.h"
#include "sensor/bus_protocol.h"
#include "win/sync.h"

#include <algorithm>
#include <array>

namespace {

constexpr DWORD kAnnounceTimeoutMs = 500;
constexpr DWORD kBlockTimeoutMs = 600;
constexpr DWORD kBsbSelectTimeoutMs = 100;
constexpr DWORD kBlockPauseMs = 2;
constexpr DWORD kPagePauseMs = 40;  // before every 32nd block
constexpr DWORD kTailPauseMs = 20;
constexpr DWORD kEnterPauseMs = 20;
constexpr DWORD kVerifyStartPauseMs = 5;
constexpr DWORD kReadBackRetryPauseMs = 10;
constexpr DWORD kVerdictShownMs = 600;
constexpr int kBlocksPerPage = 32;
// Counts the first send too, so a block that never answers costs six sends and five pauses, 50 ms
// of waiting on top of the read timeouts.
constexpr int kReadBackSends = 6;
constexpr std::size_t kBlock = sensor::kBootBlockSize;

constexpr const char* kAddressWrong = "ISP: Error, Hex files address wrong!";

// What a run computes from its image.
struct Layout {
  int start = 0;
  int end = 0;
  int size = 0;
  int blockCount = 0;
  int tailLength = 0;
};

// Loads the run's image; false (after the message) when it cannot be used.
bool LoadImage(const CISP& isp, HexImage* image, Layout* layout) {
  const int result = LoadHexImage(isp.firmwarePath, image);
  // Both addresses are stored before the result is checked, because ProgramRun copies them into
  // the conversation even when the load failed.
  layout->start = static_cast<int>(image->lowestAddress);
  layout->end = static_cast<int>(image->highestAddress);
  // The end is the last address used, not one past it, so an image of a single byte (end equal to
  // start) is refused too.
  if (result != 1 || layout->end <= layout->start) return false;
  // Both ends count, hence the + 1. If a block were 64 bytes, 0x100 to 0x1F3 would give 244 bytes:
  // 3 full blocks and a tail of 52.
  layout->size = layout->end - layout->start + 1;
  layout->blockCount = layout->size / static_cast<int>(kBlock);
  layout->tailLength = layout->size - static_cast<int>(kBlock) * layout->blockCount;
  return true;
}

void Status(const CISP& isp, const std::string& text) { isp.monitorText->SetWindowText(text.c_str()); }

void SetUpBar(const CISP& isp, int blockCount, COLORREF bar) {
  CProgressCtrl& p = *isp.progressBar;
  // One step for each full block and one for the tail. Without a tail the bar ends one step short
  // until ShowVerdict sets it back to 0.
  p.SetRange32(0, blockCount + 1);
  p.SetPos(0);
  p.SetStep(1);
  p.SetBarColor(bar);
  p.SetBkColor(kIspWhite);
  p.ShowWindow(SW_SHOW);
}

void ShowVerdict(const CISP& isp, bool good) {
  isp.progressBar->SetBkColor(good ? kIspGreen : kIspRed);
  isp.progressBar->SetPos(0);
}

// Both addresses are inclusive and go high byte first, cut to 16 bits: 0x1234 to 0x12FF becomes
// BootRange, 0x12, 0x34, 0x12, 0xFF.
std::array<std::uint8_t, 5> Range(int first, int last) {
  return {sensor::BootRange, static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
          static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last)};
}

int Send(const CISP& isp, std::uint8_t* rx, std::uint16_t rxLength, const std::uint8_t* tx, std::uint16_t txLength,
         DWORD timeoutMs) {
  return CAN_ReadDevice(isp.handle, isp.targetId, rx, rxLength, tx, txLength, timeoutMs);
}

// A program block (or the tail) sent and acknowledged as the rules say.
bool ProgramBlock(const CISP& isp, const HexImage& image, int position, int length, bool tail) {
  // Only `length` bytes are sent, so the zeros behind a short tail never leave this buffer.
  std::uint8_t block[kBlock] = {};
  for (int i = 0; i < length; ++i) block[i] = HexImageByte(image, static_cast<std::uint32_t>(position + i));
  std::uint8_t ack = 0xFF;
  if (Send(isp, &ack, 1, block, static_cast<std::uint16_t>(length), kBlockTimeoutMs) != 1) return false;
  // The page variant of the acknowledgement counts only for full blocks; a tail has to be answered
  // with kBlockAccepted itself.
  return ack == sensor::kBlockAccepted || (!tail && ack == sensor::kBlockAcceptedPage);
}

// Selects the BSB memory, announces a range there and writes one zero byte. ProgramRun calls it
// only when no block lacked its acknowledgement and the run was not stopped.
bool WriteBsbRecord(CISP* isp) {
  // CheckBootloader can update the field, so it is read again afterwards and only a second zero
  // gives up.
  if (isp->bsbSupported == 0) CheckBootloader(isp);
  if (isp->bsbSupported == 0) return false;
  // Step 1: only the reply byte counts, so surplus bytes do not matter.
  const std::uint8_t select[3] = {sensor::BootSelect, sensor::kBsbMemory, 0x00};
  // Needs a starting value: the result of the Send below is ignored, so this byte alone decides
  // whether the selection worked.
  std::uint8_t answer = 0xFF;
  Send(*isp, &answer, 1, select, sizeof select, kBsbSelectTimeoutMs);
  if (answer != sensor::kBlockAccepted) return false;
  // First and last are the same address, which announces exactly one byte, the length of the
  // record below.
  const auto range = Range(0, 0);
  if (Send(*isp, nullptr, 0, range.data(), range.size(), kAnnounceTimeoutMs) != 1) return false;
  const std::uint8_t record[1] = {0x00};
  std::uint8_t ack = 0xFF;
  return Send(*isp, &ack, 1, record, sizeof record, kBlockTimeoutMs) == 1 && ack == sensor::kBlockAccepted;
}

// Reads `length` bytes at `address`, sending up to six times 10 ms apart, and
// compares them with the image from `position`.
template <typename Read>
bool ReadBackMatches(const HexImage& image, int position, int length, Read read) {
  std::uint8_t got[kBlock] = {};
  bool readBack = false;
  for (int send = 0; send < kReadBackSends && !readBack; ++send) {
    if (send > 0) Sleep(kReadBackRetryPauseMs);
    readBack = read(got) == 1;
  }
  // No answer counts the same as a wrong byte, so the callers' bad counts include blocks that
  // could not be read at all.
  if (!readBack) return false;
  for (int i = 0; i < length; ++i) {
    if (got[i] != HexImageByte(image, static_cast<std::uint32_t>(position + i))) return false;
  }
  return true;
}

// Starts a verification when none is wanted yet, as the Verify button does.
void ToggleVerification(CISP_Dlg* dlg) {
  // A flag still at 1 means a verification is under way. Clearing it only asks for a stop, which
  // VerifyRun notices after the block it is comparing.
  if (dlg->verifyingRunning.load() == 1) {
    dlg->verifyingRunning = 0;
    return;
  }
  dlg->verifyingRunning = 1;
  dlg->UpdateIspButtons(4);
  if (StartVerify(&dlg->conversation) != 1) dlg->UpdateIspButtons(5);
}

// Runs on the worker thread: loads the image, announces its range, sends the blocks and the tail,
// shows the verdict and then goes on to verification or launch if the check boxes ask for it.
void ProgramRun(CISP* isp) {
  CISP_Dlg* dlg = isp->ownerDialog;
  HexImage image;
  Layout l;
  const bool loaded = LoadImage(*isp, &image, &l);
  Status(*isp, "File open");
  isp->imageStart = l.start;
  isp->imageEnd = l.end;
  isp->imageSize = l.end - l.start + 1;
  isp->missingAckCount = 0;
  if (!loaded) {
    dlg->UpdateIspButtons(3);
    LibraryMessageBox(kAddressWrong);
    return;
  }
  // Has to come before the first block: the blocks carry data only, without an address, so their
  // place follows from this range and the order of sending.
  const auto announce = Range(l.start, l.end);
  if (Send(*isp, nullptr, 0, announce.data(), announce.size(), kAnnounceTimeoutMs) != 1) {
    dlg->UpdateIspButtons(3);
    LibraryMessageBox("ISP: Error, the device not answer");
    return;
  }
  SetUpBar(*isp, l.blockCount, kIspBlue);
  int position = l.start;
  int missing = 0;
  bool stopped = false;
  for (int j = 0; j < l.blockCount; ++j) {
    const int blockStart = position;
    position += static_cast<int>(kBlock);
    // The longer pause falls on j = 31, 63, 95 and so on, that is before the last block of each
    // group of 32.
    Sleep(j % kBlocksPerPage == kBlocksPerPage - 1 ? kPagePauseMs : kBlockPauseMs);
    // A block without a valid acknowledgement is counted, not sent again, and the run carries on
    // with the next one.
    if (!ProgramBlock(*isp, image, blockStart, static_cast<int>(kBlock), false)) ++missing;
    isp->progressBar->StepIt();
    // Shows the offset at which the block just sent began, so the first block reports 0.
    Status(*isp, FormatText("Prog: %d Bytes", j * static_cast<int>(kBlock)));
    // Looked at only after a block is finished, so a stop never cuts a block in half.
    if (dlg->programmingRunning.load() == 0) {
      stopped = true;
      break;
    }
  }
  // Sent after a stop too: the bootloader may wait for its announced range to close.
  if (l.tailLength > 0) {
    Sleep(kTailPauseMs);
    if (!ProgramBlock(*isp, image, position, l.tailLength, true)) ++missing;
    isp->progressBar->StepIt();
  }
  if (stopped) {
    // A partial image is neither marked good nor verified nor launched.
    ShowVerdict(*isp, false);
    // Bytes sent, acknowledged or not. With 64-byte blocks, a stop after 3 blocks and a tail of 52
    // would show 244.
    Status(*isp, FormatText("Stop: %d Bytes sent", position + l.tailLength - l.start));
    isp->missingAckCount = missing;
  } else if (missing > 0) {
    ShowVerdict(*isp, false);
    Status(*isp, FormatText("Warn: %d No ACK Found", missing));
    isp->missingAckCount = missing;
  } else {
    ShowVerdict(*isp, true);
    Status(*isp, "Program:" + FormatText(" %.1fKB ", l.size / 1024.0) + "OK");
    // A failed record only brings up the box: the bar stays green and the run still ends as
    // programmed.
    if (!WriteBsbRecord(isp)) LibraryMessageBox("BSB record wrong!");
  }
  // Means that the run reached its end, not that it succeeded: it is set after a stop or missing
  // acknowledgements too, while the two early returns above leave it 0.
  isp->programmingDone = 1;
  dlg->programmed = true;
  dlg->UpdateIspButtons(3);
  // Exit waits for this run: nothing new starts once it was pressed.
  if (stopped || dlg->Closing()) return;
  // Verification comes first. When both boxes are checked the launch is left to VerifyRun, which
  // looks at the run box itself.
  if (dlg->verifyCheck.GetCheck() == BST_CHECKED) {
    ToggleVerification(dlg);
  } else if (dlg->runCheck.GetCheck() == BST_CHECKED) {
    dlg->LaunchDevice();
  }
}

void VerifyRun(CISP* isp) {
  CISP_Dlg* dlg = isp->ownerDialog;
  HexImage image;
  Layout l;
  if (!LoadImage(*isp, &image, &l)) {
    dlg->UpdateIspButtons(5);
    LibraryMessageBox(kAddressWrong);
    return;
  }
  SetUpBar(*isp, l.blockCount, kIspDarkGreen);
  Sleep(kVerifyStartPauseMs);
  int position = l.start;
  // The device address to read, moving in step with `position`. The lambda captures it by
  // reference, so it may advance only after the block has been read.
  int a = l.start;
  int bad = 0;
  // Counts full blocks only, which is enough for the stop text, as the tail is not read after a
  // stop.
  int compared = 0;
  bool stopped = false;
  for (int j = 0; j < l.blockCount; ++j) {
    const int expectedAt = position;
    position += static_cast<int>(kBlock);
    const bool good = ReadBackMatches(image, expectedAt, static_cast<int>(kBlock), [&](std::uint8_t* got) {
      return ReadBootBlock(isp, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(kBlock), got);
    });
    a += static_cast<int>(kBlock);
    ++compared;
    if (!good) ++bad;
    isp->progressBar->StepIt();
    Status(*isp, FormatText("Verify: %d Byte", j * static_cast<int>(kBlock)));
    if (dlg->verifyingRunning.load() == 0) {
      stopped = true;
      break;
    }
  }
  if (l.tailLength > 0 && !stopped) {
    const bool good = ReadBackMatches(image, position, l.tailLength, [&](std::uint8_t* got) {
      return ReadBootBlock(isp, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(l.tailLength), got);
    });
    if (!good) ++bad;
    isp->progressBar->StepIt();
  }
  // A verification cut short proves nothing about the rest of the image.
  ShowVerdict(*isp, bad == 0 && !stopped);
  if (stopped) {
    Status(*isp, FormatText("Stop: %d Bad of %d", bad, compared));
  } else {
    Status(*isp, bad == 0 ? std::string("Verify OK") : FormatText("Bad Blocks: %d Found", bad));
  }
  // Leaves the verdict colour visible before the bar turns grey; a launch waits for this as well.
  Sleep(kVerdictShownMs);
  isp->progressBar->SetBkColor(kIspDarkGrey);
  if (!stopped && !dlg->Closing() && dlg->runCheck.GetCheck() == BST_CHECKED) {
    dlg->LaunchDevice();
  } else {
    dlg->UpdateIspButtons(5);
  }
}

// Steps 1 to 3 of both starters; 1 when the run may start.
int CheckStart(CISP* isp, bool exactBootloaderAnswer) {
  if (isp->handle == nullptr) return -1;
  if (isp->firmwarePath.empty()) {
    LibraryMessageBox("Select Firmware file.");
    return -1;
  }
  const int boot = CheckBootloader(isp);
  // Programming accepts any nonzero answer, verification only 1: an answer of 2 lets the first
  // start and makes the second return 0.
  if (exactBootloaderAnswer ? boot != 1 : boot == 0) return 0;
  return 1;
}

}  // namespace

int StartProgramming(CISP* isp) {
  const int check = CheckStart(isp, false);
  if (check != 1) return check;
  Status(*isp, "Open bootloader");
  // Cleared before the thread exists, since the run sets it to 1 at its end and a later clearing
  // could wipe that out.
  isp->programmingDone = 0;
  return isp->ownerDialog->StartRunThread(&IspProgramThread) ? 1 : 0;
}

int StartVerify(CISP* isp) {
  const int check = CheckStart(isp, true);
  if (check != 1) return check;
  Status(*isp, "Open bootloader");
  return isp->ownerDialog->StartRunThread(&IspVerifyThread) ? 1 : 0;
}

UINT IspProgramThread(LPVOID parameter) {
  auto* isp = static_cast<CISP*>(parameter);
  ProgramRun(isp);
  // Reached on each return path of ProgramRun. A verification chained from it has already asked
  // for its own thread by then.
  isp->ownerDialog->RunEnded();
  return 0;
}

UINT IspVerifyThread(LPVOID parameter) {
  auto* isp = static_cast<CISP*>(parameter);
  VerifyRun(isp);
  isp->ownerDialog->RunEnded();
  return 0;
}

void CISP_Dlg::OnProg() {
  if (programmingRunning.load() == 1) {
    programmingRunning = 0;
    return;
  }
  // Set before the thread starts because ProgramRun polls it and would take 0 for a stop. The
  // early returns below clear it again.
  programmingRunning = 1;
  if (deviceSelected.load()) {
    conversation.targetId = selectedId.load();
  } else if (listHasDevices.load()) {
    LibraryMessageBox("Select device from list");
    programmingRunning = 0;
    return;
  } else {
    // With nothing selected and no devices listed, target 0 skips the request to enter the
    // bootloader, and StartProgramming looks for it directly.
    conversation.targetId = 0;
  }
  if (conversation.targetId != 0) {
    if (EnterBootloaderRequest(&conversation) != 1) {
      programmingRunning = 0;
      return;
    }
    // From here on Send addresses the bootloader as 0 instead of the device's former ID.
    conversation.targetId = 0;
    idEdit.SetWindowText("0x00");
    nameEdit.SetWindowText("Bootloader mode");
    for (CEdit* edit : {&idEdit, &nameEdit}) {
      edit->RedrawWindow();
      edit->EnableWindow(FALSE);
    }
    deviceList.ResetContent();
    deviceList.AddString("Search remote device...");
    deviceList.RedrawWindow();
    Sleep(kEnterPauseMs);
    if (CheckBootloader(&conversation) == 0) {
      deviceSelected = false;
      programmingRunning = 0;
      return;
    }
    deviceList.ResetContent();
    deviceList.SetCurSel(deviceList.AddString(BootloaderLine(conversation.bootVersion).c_str()));
    deviceList.RedrawWindow();
    deviceSelected = true;
  }
  UpdateIspButtons(2);
  if (StartProgramming(&conversation) != 1) UpdateIspButtons(3);
}

// Works like OnProg but leaves targetId alone, so it talks to whichever target was set last.
void CISP_Dlg::OnVerify() {
  if (verifyingRunning.load() == 1) {
    verifyingRunning = 0;
    return;
  }
  verifyingRunning = 1;
  UpdateIspButtons(4);
  if (StartVerify(&conversation) != 1) UpdateIspButtons(5);
}
