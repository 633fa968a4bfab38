// The Intel HEX reader of the firmware updater: turns a HEX file into an image
// of the device's program memory from address 0.
//
// Every problem is shown at once in the library's message box on the calling
// thread (HexErrorBox); most then end the reading with a negative result,
// unsupported record types and invalid hex digits are reported and the
// reading goes on. A message quotes at most the first 521 characters of a
// record text (as many as the longest record has), "..." marking the cut.
// Each run owns its image; nothing is shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// A byte of the image at address a is data[a]; every byte is 0xFF until a data
// record writes it. With no data written, lowestAddress is capacity and
// highestAddress 0; otherwise lowestAddress <= highestAddress < capacity.
// The buffer is freed with the image, on every way out.
struct HexImage {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t lowestAddress = 0;
  std::uint32_t highestAddress = 0;
  std::uint32_t capacity = 0;
};

// One record text, split. The checksum is not kept.
struct HexRecord {
  std::uint8_t byteCount = 0;
  std::uint32_t address = 0;  // 16-bit load offset
  std::uint8_t recordType = 0;
  std::array<std::uint8_t, 255> data{};  // the first byteCount are the record's
};

// Results of ParseHexRecord and ReadHexFile.
inline constexpr int kHexOk = 1;                // record good; end-of-file record or capacity limit reached
inline constexpr int kHexNoFileOrEof = -1;      // file not opened, or no end-of-file record
inline constexpr int kHexNoColon = -2;          // record text does not begin with ':'
inline constexpr int kHexTooShort = -3;         // record text under 11 characters
inline constexpr int kHexShorterThanCount = -4; // record text shorter than its byte count needs
inline constexpr int kHexBadChecksum = -5;

inline constexpr std::uint32_t kHexImageLimit = 65536;

// GetFileLength, then an image of min(length, 65536) bytes, then ReadHexFile.
// ReadHexFile's result; -1 without reading when the buffer could not be had.
int LoadHexImage(const std::string& path, HexImage* image);
// Length in bytes (low 32 bits) of a regular file; 0 after a message when it
// cannot be opened or measured.
std::int32_t GetFileLength(const std::string& path);
// A buffer of `size` bytes, all 0xFF, and capacity := size. Size 0 gives an
// empty image after a message; a failed allocation leaves capacity 0 and data
// null after a message.
void AllocHexImage(std::uint32_t size, HexImage* image);
// Reads the file's records into the image. One of the results above. A text
// that ends the reading is not read beyond its first 522 characters.
int ReadHexFile(HexImage* image, const std::string& path);
// Checks and splits one record text. 1, -2, -3, -4 or -5.
int ParseHexRecord(std::string_view text, HexRecord* record);
// Value of a string of hex digits (low 32 bits). Empty: 0 after a message.
// An invalid character is reported and counts as the digit before it.
std::uint32_t HexToInt(std::string_view digits);
// The image byte at position; beyond the image a message and 0xFF.
std::uint8_t HexImageByte(const HexImage& image, std::uint32_t position);
// The library's message box with this text; returns when it is closed.
void HexErrorBox(const std::string& text);
