// The two display programs and their shared blocks: creating a block, filling
// its settings, starting the program beside the panel's own executable,
// closing it with WM_QUIT through the block's viewerWindow, and the
// acquisition thread's push into the blocks of the running displays.
//
// Threads: the user-interface thread starts and closes the displays; the
// acquisition thread calls Push. `lock` guards the running flags and the
// views, so a block is never unmapped while a push is writing into it.
#pragma once

#include "displayblocks/oscilloscope_block.h"
#include "displayblocks/spectrum_block.h"
#include "win/types.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

inline constexpr char kOscilloscopeProgram[] = "Oscilloscope";
inline constexpr char kSpectrumProgram[] = "Corvale";
inline constexpr float kSpectraPerSecond = 25.0f;
inline constexpr std::int32_t kSpectraAveraged = 5;

// One display: its block's name and size, its program, and the panel's side
// of the block while it is open.
template <typename Block>
struct DisplaySide {
  const char* blockName;
  std::size_t blockSize;
  const char* program;
  HANDLE mapping = nullptr;
  Block* view = nullptr;  // guarded by DisplayPrograms::lock_
  bool running = false;   // guarded by DisplayPrograms::lock_
};

class DisplayPrograms {
 public:
  DisplayPrograms() = default;
  ~DisplayPrograms();  // removes the panel's side of any block still open
  DisplayPrograms(const DisplayPrograms&) = delete;
  DisplayPrograms& operator=(const DisplayPrograms&) = delete;

  // Creates the block, fills its settings and starts the program; on success
  // the display counts as running. False (block removed again) when the block
  // or the process could not be made; block failures show their message box.
  bool StartOscilloscope(float sampleRate);
  bool StartSpectrum(float sampleRate);
  // Posts WM_QUIT to a non-null viewerWindow, clears the running flag, waits
  // 100 ms and removes the panel's side of the block.
  void CloseOscilloscope();
  void CloseSpectrum();

  bool oscilloscopeRunning() const;
  bool spectrumRunning() const;
  // Writes the rate into a running Corvale's block.
  void SetSpectrumSampleRate(float sampleRate);

  // The acquisition thread's pass: the spectrum first, then the traces.
  void Push(std::uint16_t value1, std::uint16_t value2, std::uint16_t value3);

  // True when the mapping was created and mapped; otherwise the message box
  // ("Could not open file mapping object." / "Could not map view of file.").
  bool CreateOscilloscopeBlock();
  bool CreateSpectrumBlock();

  // Views for inspection (tests); null when not mapped.
  OscilloscopeBlock* oscilloscopeView() const { return oscilloscope_.view; }
  SpectrumBlock* spectrumView() const { return spectrum_.view; }

 private:
  template <typename Block>
  bool CreateBlock(DisplaySide<Block>& side);
  // `fill` writes the block's settings before the program starts.
  template <typename Block, typename Fill>
  bool Start(DisplaySide<Block>& side, Fill fill);
  template <typename Block>
  void Close(DisplaySide<Block>& side);
  template <typename Block>
  void RemoveBlock(DisplaySide<Block>& side);

  mutable std::mutex lock_;
  DisplaySide<OscilloscopeBlock> oscilloscope_{kOscilloscopeBlockName, kOscilloscopeBlockSize,
                                               kOscilloscopeProgram};
  DisplaySide<SpectrumBlock> spectrum_{kSpectrumBlockName, kSpectrumBlockSize, kSpectrumProgram};
};

// Where the display programs are taken from: the directory of the panel's own
// executable unless set (tests); an empty path returns to that.
void SetDisplayProgramDirectory(const std::string& directory);
std::string DisplayProgramDirectory();

// Starts `program` from DisplayProgramDirectory() with the panel's
// environment and current directory and no arguments. False when it could
// not be started (missing, not executable).
bool StartDisplayProcess(const char* program);
// Collects the exit status of display processes that have ended, so none
// lingers as a zombie while the panel runs.
void ReapDisplayProcesses();
