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

// Creates and maps a named block of `size` bytes.
template <typename Block>
bool CreateBlock(const char* name, std::size_t size, HANDLE& mapping, Block*& view) {
  HANDLE created = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), name);
  if (created == nullptr) {
    ShowBlockError("Could not open file mapping object.");
    return false;
  }
  void* mapped = MapViewOfFile(created, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (mapped == nullptr) {
    ShowBlockError("Could not map view of file.");
    CloseHandle(created);
    return false;
  }
  mapping = created;
  view = static_cast<Block*>(mapped);
  return true;
}

}  // namespace

DisplayPrograms::~DisplayPrograms() {
  RemoveOscilloscopeBlock();
  RemoveSpectrumBlock();
}

bool DisplayPrograms::CreateOscilloscopeBlock() {
  HANDLE mapping = nullptr;
  OscilloscopeBlock* view = nullptr;
  if (!CreateBlock(kOscilloscopeBlockName, kOscilloscopeBlockSize, mapping, view)) return false;
  std::lock_guard guard(lock_);
  oscilloscopeMapping_ = mapping;
  oscilloscopeView_ = view;
  return true;
}

bool DisplayPrograms::CreateSpectrumBlock() {
  HANDLE mapping = nullptr;
  SpectrumBlock* view = nullptr;
  if (!CreateBlock(kSpectrumBlockName, kSpectrumBlockSize, mapping, view)) return false;
  std::lock_guard guard(lock_);
  spectrumMapping_ = mapping;
  spectrumView_ = view;
  return true;
}

void DisplayPrograms::RemoveOscilloscopeBlock() {
  std::lock_guard guard(lock_);
  if (oscilloscopeView_ != nullptr) UnmapViewOfFile(oscilloscopeView_);
  oscilloscopeView_ = nullptr;
  if (oscilloscopeMapping_ != nullptr) CloseHandle(oscilloscopeMapping_);
  oscilloscopeMapping_ = nullptr;
}

void DisplayPrograms::RemoveSpectrumBlock() {
  std::lock_guard guard(lock_);
  if (spectrumView_ != nullptr) UnmapViewOfFile(spectrumView_);
  spectrumView_ = nullptr;
  if (spectrumMapping_ != nullptr) CloseHandle(spectrumMapping_);
  spectrumMapping_ = nullptr;
}

bool DisplayPrograms::StartOscilloscope(float sampleRate) {
  if (!CreateOscilloscopeBlock()) return false;
  {
    std::lock_guard guard(lock_);
    oscilloscopeView_->sampleRateHz = static_cast<std::int32_t>(sampleRate);
    std::memset(oscilloscopeView_->trace, 0, sizeof oscilloscopeView_->trace);
  }
  const bool started = StartDisplayProcess(kOscilloscopeProgram);
  Sleep(kStartDelayMs);
  if (!started) {
    RemoveOscilloscopeBlock();
    return false;
  }
  std::lock_guard guard(lock_);
  oscilloscopeRunning_ = true;
  EnableOscilloscopeTraces(*oscilloscopeView_);
  return true;
}

bool DisplayPrograms::StartSpectrum(float sampleRate) {
  if (!CreateSpectrumBlock()) return false;
  {
    std::lock_guard guard(lock_);
    spectrumView_->averageCount = kSpectraAveraged;
    spectrumView_->sampleRateHz = sampleRate;
    spectrumView_->updatesPerSecond = kSpectraPerSecond;
  }
  const bool started = StartDisplayProcess(kSpectrumProgram);
  Sleep(kStartDelayMs);
  if (!started) {
    RemoveSpectrumBlock();
    return false;
  }
  std::lock_guard guard(lock_);
  spectrumRunning_ = true;
  return true;
}

void DisplayPrograms::CloseOscilloscope() {
  {
    std::lock_guard guard(lock_);
    if (oscilloscopeView_ != nullptr && oscilloscopeView_->viewerWindow != 0) {
      PostMessageA(oscilloscopeView_->viewerWindow, WM_QUIT, 0, 0);
    }
    oscilloscopeRunning_ = false;
  }
  Sleep(kCloseDelayMs);
  RemoveOscilloscopeBlock();
  ReapDisplayProcesses();
}

void DisplayPrograms::CloseSpectrum() {
  {
    std::lock_guard guard(lock_);
    if (spectrumView_ != nullptr && spectrumView_->viewerWindow != 0) {
      PostMessageA(spectrumView_->viewerWindow, WM_QUIT, 0, 0);
    }
    spectrumRunning_ = false;
  }
  Sleep(kCloseDelayMs);
  RemoveSpectrumBlock();
  ReapDisplayProcesses();
}

bool DisplayPrograms::oscilloscopeRunning() const {
  std::lock_guard guard(lock_);
  return oscilloscopeRunning_;
}

bool DisplayPrograms::spectrumRunning() const {
  std::lock_guard guard(lock_);
  return spectrumRunning_;
}

void DisplayPrograms::SetSpectrumSampleRate(float sampleRate) {
  std::lock_guard guard(lock_);
  if (spectrumRunning_ && spectrumView_ != nullptr) spectrumView_->sampleRateHz = sampleRate;
}

void DisplayPrograms::Push(std::uint16_t value1, std::uint16_t value2, std::uint16_t value3) {
  std::lock_guard guard(lock_);
  if (spectrumRunning_ && spectrumView_ != nullptr) PushSpectrumSample(*spectrumView_, value1);
  if (oscilloscopeRunning_ && oscilloscopeView_ != nullptr) {
    PushOscilloscopeSample(*oscilloscopeView_, value1, value2, value3);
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
  if (length == 0 || length >= sizeof path) return ".";
  return std::filesystem::path(path).parent_path().string();
}

bool StartDisplayProcess(const char* program) {
  ReapDisplayProcesses();
  const std::string path = (std::filesystem::path(DisplayProgramDirectory()) / program).string();
  if (access(path.c_str(), X_OK) != 0) return false;
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  std::lock_guard guard(processLock);
  startedDisplays.push_back(pid);
  return true;
}

void ReapDisplayProcesses() {
  std::lock_guard guard(processLock);
  std::erase_if(startedDisplays, [](pid_t pid) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || r < 0;
  });
}
