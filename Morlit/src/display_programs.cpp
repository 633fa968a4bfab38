/*
 * Each display runs as a separate process that shares one named block of memory with the panel.
 * Starting a display maps its block, fills the settings, spawns the program and only then sets the
 * running flag that lets Push write samples. Closing runs the other way: quit message and flag
 * first, then a pause, then the unmapping. One mutex per DisplayPrograms object covers views and
 * flags, while a separate file-wide one covers the program directory and the list of child
 * processes.
 */
#include "display_programs.h"

#include "win/filemapping.h"
#include "win/messagebox.h"
#include "win/module.h"
#include "win/sync.h"
#include "win/window.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace {

constexpr DWORD kCloseDelayMs = 100;
constexpr DWORD kStartDelayMs = 100;

std::mutex processLock;
std::string programDirectory;       // guarded by processLock
std::vector<pid_t> startedDisplays;  // guarded by processLock

void ShowBlockError(const char* text) { MessageBoxA(0, text, "Error", MB_OK | MB_ICONERROR); }

}  // namespace

DisplayPrograms::~DisplayPrograms() {
  RemoveBlock(oscilloscope_);
  RemoveBlock(spectrum_);
}

template <typename Block>
bool DisplayPrograms::CreateBlock(DisplaySide<Block>& side) {
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(side.blockSize), side.blockName);
  if (mapping == nullptr) {
    ShowBlockError("Could not open file mapping object.");
    return false;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, side.blockSize);
  if (view == nullptr) {
    ShowBlockError("Could not map view of file.");
    CloseHandle(mapping);
    return false;
  }
  // Both handles are stored only once mapping has succeeded, so a failed attempt leaves the side
  // as it was.
  std::lock_guard guard(lock_);
  side.mapping = mapping;
  side.view = static_cast<Block*>(view);
  return true;
}

template <typename Block>
void DisplayPrograms::RemoveBlock(DisplaySide<Block>& side) {
  std::lock_guard guard(lock_);
  if (side.view != nullptr) UnmapViewOfFile(side.view);
  side.view = nullptr;
  if (side.mapping != nullptr) CloseHandle(side.mapping);
  side.mapping = nullptr;
}

template <typename Block, typename Fill>
bool DisplayPrograms::Start(DisplaySide<Block>& side, Fill fill) {
  if (!CreateBlock(side)) return false;
  {
    std::lock_guard guard(lock_);
    fill(*side.view);
  }
  // The block must exist and be filled by now, since the new process can read it at once. Push
  // skips it until running is set after the delay.
  const bool started = StartDisplayProcess(side.program);
  Sleep(kStartDelayMs);
  if (!started) {
    RemoveBlock(side);
    return false;
  }
  std::lock_guard guard(lock_);
  side.running = true;
  return true;
}

template <typename Block>
void DisplayPrograms::Close(DisplaySide<Block>& side) {
  {
    // The scope ends before the sleep so that Push is not held up for 100 ms, and because
    // RemoveBlock takes the same non-recursive mutex.
    std::lock_guard guard(lock_);
    if (side.view != nullptr && side.view->viewerWindow != 0) {
      PostMessageA(side.view->viewerWindow, WM_QUIT, 0, 0);
    }
    side.running = false;
  }
  Sleep(kCloseDelayMs);
  RemoveBlock(side);
  ReapDisplayProcesses();
}

bool DisplayPrograms::StartOscilloscope(float sampleRate) {
  if (!Start(oscilloscope_, [&](OscilloscopeBlock& block) {
        // The cast drops the fraction: the 488.28125 samples/s of count 255 is stored as 488.
        block.sampleRateHz = static_cast<std::int32_t>(sampleRate);
        std::memset(block.trace, 0, sizeof block.trace);
      })) {
    return false;
  }
  std::lock_guard guard(lock_);
  EnableOscilloscopeTraces(*oscilloscope_.view);
  return true;
}

bool DisplayPrograms::StartSpectrum(float sampleRate) {
  // The samples are kept: a block that still existed shows its old pairs.
  return Start(spectrum_, [&](SpectrumBlock& block) {
    block.averageCount = kSpectraAveraged;
    block.sampleRateHz = sampleRate;
    block.updatesPerSecond = kSpectraPerSecond;
  });
}

void DisplayPrograms::CloseOscilloscope() { Close(oscilloscope_); }
void DisplayPrograms::CloseSpectrum() { Close(spectrum_); }
bool DisplayPrograms::CreateOscilloscopeBlock() { return CreateBlock(oscilloscope_); }
bool DisplayPrograms::CreateSpectrumBlock() { return CreateBlock(spectrum_); }

bool DisplayPrograms::oscilloscopeRunning() const {
  std::lock_guard guard(lock_);
  return oscilloscope_.running;
}

bool DisplayPrograms::spectrumRunning() const {
  std::lock_guard guard(lock_);
  return spectrum_.running;
}

void DisplayPrograms::SetSpectrumSampleRate(float sampleRate) {
  std::lock_guard guard(lock_);
  // While the display is closed the rate is dropped, which loses nothing because StartSpectrum
  // writes the rate it is given.
  if (spectrum_.running && spectrum_.view != nullptr) spectrum_.view->sampleRateHz = sampleRate;
}

void DisplayPrograms::Push(std::uint16_t value1, std::uint16_t value2, std::uint16_t value3) {
  std::lock_guard guard(lock_);
  if (spectrum_.running && spectrum_.view != nullptr) PushSpectrumSample(*spectrum_.view, value1);
  if (oscilloscope_.running && oscilloscope_.view != nullptr) {
    PushOscilloscopeSample(*oscilloscope_.view, value1, value2, value3);
  }
}

void SetDisplayProgramDirectory(const std::string& directory) {
  std::lock_guard guard(processLock);
  programDirectory = directory;
}

std::string DisplayProgramDirectory() {
  {
    std::lock_guard guard(processLock);
    if (!programDirectory.empty()) return programDirectory;
  }
  char path[4096];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  // Zero means failure and a length equal to the buffer size means a truncated path; both fall
  // back to the current directory.
  if (length == 0 || length >= sizeof path) return ".";
  return std::filesystem::path(path).parent_path().string();
}

bool StartDisplayProcess(const char* program) {
  ReapDisplayProcesses();
  const std::string path = (std::filesystem::path(DisplayProgramDirectory()) / program).string();
  // Checked beforehand because posix_spawn may return 0 even when the exec fails, with the child
  // merely exiting with status 127.
  if (access(path.c_str(), X_OK) != 0) return false;
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Locked only here: ReapDisplayProcesses and DisplayProgramDirectory take this mutex themselves,
  // so holding it across those calls would deadlock.
  std::lock_guard guard(processLock);
  startedDisplays.push_back(pid);
  return true;
}

void ReapDisplayProcesses() {
  std::lock_guard guard(processLock);
  std::erase_if(startedDisplays, [](pid_t pid) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // With WNOHANG a result of 0 means the child still runs, so its entry stays. An error drops
    // the entry too, as there is nothing left to wait for.
    return r == pid || r < 0;
  });
}
