#include "hex_reader.h"

#include "library_message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kCapacityText =
    "Firmware *.hex file have code placed in BootSection area.\t\t\t\t\t\t  \n"
    "Currently max programm code limit = 65536 bytes.\n"
    "ISP can write/verify only first 65536 bytes.\t\t\t\t\t\t  \n"
    "ISP programmer reject all code over 64kB.\n"
    "File over-capacity from line was: ";

enum RecordType : std::uint8_t {
  kData = 0,
  kEndOfFile = 1,
  kExtendedSegmentAddress = 2,
  kStartSegmentAddress = 3,
  kExtendedLinearAddress = 4,
  kStartLinearAddress = 5,
};

// Digit values by character; -1 for a character that is not a hex digit.
constexpr std::array<std::int8_t, 256> kHexDigit = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<std::int8_t>(10 + c);
    t['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return t;
}();

constexpr std::array<bool, 256> kWhiteSpace = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[c] = true;
  return t;
}();

bool IsSpace(char c) { return kWhiteSpace[static_cast<unsigned char>(c)]; }

// The value of the two characters at p; through HexToInt (and its messages)
// only when one of them is not a hex digit.
std::uint8_t HexPair(const char* p) {
  const int hi = kHexDigit[static_cast<unsigned char>(p[0])];
  const int lo = kHexDigit[static_cast<unsigned char>(p[1])];
  if (hi >= 0 && lo >= 0) return static_cast<std::uint8_t>(hi * 16 + lo);
  return static_cast<std::uint8_t>(HexToInt(std::string_view(p, 2)));
}

// The longest record text that means something: 255 data bytes. Characters
// after a record's checksum are ignored, so no more of a text is kept, shown
// or compared than this and one more, which tells that the text runs on.
constexpr std::size_t kLongestRecordText = 2 * 255 + 11;
constexpr std::size_t kKeptText = kLongestRecordText + 1;

// A record text as a message quotes it: a long one cut, the cut marked. A
// text of a megabyte would otherwise make a box that freezes the GUI.
std::string Shown(std::string_view text) {
  if (text.size() <= kLongestRecordText) return std::string(text);
  std::string out(text.substr(0, kLongestRecordText));
  out.append("...");
  return out;
}

std::string Quoted(const char* head, std::string_view text) {
  std::string out(head);
  out.append(Shown(text));
  out.append(").");
  return out;
}

// Opens a regular file read-only. A directory, a device or a pipe counts as
// a file that cannot be opened: reading one would fail, never end or block.
int OpenRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Position of the first white space in [p, end), or end. Most of a long run
// is looked at a block at a time.
const char* FindSpace(const char* p, const char* end) {
  constexpr std::size_t kBlock = 64;
  while (static_cast<std::size_t>(end - p) >= kBlock) {
    // Bitwise, without a branch per character, so that it vectorises.
    unsigned any = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      const bool tabToReturn = static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
      any |= static_cast<unsigned>(tabToReturn) | static_cast<unsigned>(c == ' ');
    }
    if (any != 0) break;
    p += kBlock;
  }
  while (p < end && !IsSpace(*p)) ++p;
  return p;
}

// The record texts of a file in order: the runs of characters between white
// space, each cut to its first kKeptText characters. The rest of a text is
// read past only when the next one is asked for, so a reading that ends at a
// text never reads the rest of a run without white space. A text stays valid
// until the next call of Next.
class RecordTexts {
 public:
  explicit RecordTexts(int fd) : fd_(fd), buffer_(new char[kPieceSize]) {}

  bool Next(std::string_view* text) {
    SkipText();
    for (;;) {
      while (pos_ < len_ && IsSpace(buffer_[pos_])) ++pos_;
      if (pos_ < len_) break;
      if (!Fill()) return false;
    }
    const std::size_t begin = pos_;
    pos_ = Scan(begin, kKeptText);
    inText_ = true;
    if (pos_ < len_) {
      *text = std::string_view(buffer_.get() + begin, pos_ - begin);
      return true;
    }
    // The text runs on into the next piece of the file.
    carry_.assign(buffer_.get() + begin, pos_ - begin);
    while (carry_.size() < kKeptText && Fill()) {
      pos_ = Scan(0, kKeptText - carry_.size());
      carry_.append(buffer_.get(), pos_);
      if (pos_ < len_) break;
    }
    *text = carry_;
    return true;
  }

 private:
  // End of the text that begins at `begin`, looking at most `max` characters
  // and not beyond the piece.
  std::size_t Scan(std::size_t begin, std::size_t max) const {
    const std::size_t stop = begin + std::min(max, len_ - begin);
    std::size_t p = begin;
    while (p < stop && !IsSpace(buffer_[p])) ++p;
    return p;
  }

  // Reads past what is left of the text that Next gave last. A hole in a
  // sparse file reads as NUL bytes, which continue the text, so it is passed
  // without being read; nothing after the last data ends the text either.
  void SkipText() {
    if (!inText_) return;
    inText_ = false;
    if (pos_ < len_ && IsSpace(buffer_[pos_])) return;  // the text ended there
    for (;;) {
      pos_ = static_cast<std::size_t>(FindSpace(buffer_.get() + pos_, buffer_.get() + len_) - buffer_.get());
      if (pos_ < len_) return;
      const off_t here = ::lseek(fd_, 0, SEEK_CUR);
      if (here >= 0 && ::lseek(fd_, here, SEEK_DATA) < 0 && errno == ENXIO) atEnd_ = true;
      if (!Fill()) return;
    }
  }

  // Reads the next piece; false at the end of the file or on a read error.
  bool Fill() {
    pos_ = 0;
    len_ = 0;
    while (!atEnd_) {
      const ssize_t n = ::read(fd_, buffer_.get(), kPieceSize);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    return false;
  }

  const int fd_;
  static constexpr std::size_t kPieceSize = 64 * 1024;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool inText_ = false;  // pos_ lies in or at the end of the last text given
  bool atEnd_ = false;   // only a hole is left
  std::string carry_;
};

// Base address set by a type 2 or type 4 record; missing data bytes count 0.
std::uint64_t AddressWord(const HexRecord& record) {
  const std::uint32_t hi = record.byteCount >= 1 ? record.data[0] : 0;
  const std::uint32_t lo = record.byteCount >= 2 ? record.data[1] : 0;
  return hi * 256 + lo;
}

}  // namespace

void HexErrorBox(const std::string& text) { LibraryMessageBox(text); }

std::uint32_t HexToInt(std::string_view digits) {
  if (digits.empty()) {
    HexErrorBox("Cannot convert zero-length hex-string to number!");
    return 0;
  }
  if (digits.size() > 8) HexErrorBox("Hex conversion overflow! Too many hex digits in string.");
  std::uint32_t value = 0;
  std::uint32_t previous = 0;
  for (const char c : digits) {
    const int d = kHexDigit[static_cast<unsigned char>(c)];
    std::uint32_t digit;
    if (d < 0) {
      HexErrorBox("Invalid hex digit found!");
      digit = previous;
    } else {
      digit = static_cast<std::uint32_t>(d);
    }
    value = value * 16 + digit;
    previous = digit;
  }
  return value;
}

int ParseHexRecord(std::string_view text, HexRecord* record) {
  bool tooShort = false;
  if (text.size() < 11) {
    HexErrorBox(Quoted("Wrong HEX file format, missing fields!\t\t\t  \nLine from file was: (", text));
    tooShort = true;
  }
  if (text.empty() || text[0] != ':') {
    HexErrorBox(Quoted("Wrong HEX file format, does not start with colon!\t\t\t   \nLine from file was: (", text));
    return kHexNoColon;
  }
  if (tooShort) return kHexTooShort;

  const char* p = text.data();
  record->byteCount = HexPair(p + 1);
  const std::uint32_t address = HexToInt(text.substr(3, 4));
  record->address = address;
  record->recordType = HexPair(p + 7);
  const std::size_t n = record->byteCount;
  if (text.size() < 2 * n + 11) {
    HexErrorBox(Quoted("Wrong HEX file format, missing fields!\t\t\t\t\nLine from file was: (", text));
    return kHexShorterThanCount;
  }
  std::uint32_t sum = record->byteCount + (address >> 8) + address + record->recordType;
  for (std::size_t i = 0; i < n; ++i) {
    record->data[i] = HexPair(p + 9 + 2 * i);
    sum += record->data[i];
  }
  sum += HexPair(p + 9 + 2 * n);
  if ((sum & 0xFF) != 0) {
    HexErrorBox(Quoted("Wrong checksum for HEX record!\t\t\t   \nLine from file was: (", text));
    return kHexBadChecksum;
  }
  return kHexOk;
}

std::int32_t GetFileLength(const std::string& path) {
  const FileDescriptor fd(OpenRegularFile(path));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    HexErrorBox("Can not reade file:\n" + path);
    return 0;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(st.st_size));
}

void AllocHexImage(std::uint32_t size, HexImage* image) {
  image->data.reset();
  image->capacity = 0;
  if (size == 0) {
    HexErrorBox("Cannot have zero-size HEX buffer!");
    return;
  }
  image->data.reset(new (std::nothrow) std::uint8_t[size]);
  if (image->data == nullptr) {
    HexErrorBox("Memory allocation failed for HEX-line-buffer!");
    return;
  }
  std::memset(image->data.get(), 0xFF, size);
  image->capacity = size;
}

int ReadHexFile(HexImage* image, const std::string& path) {
  image->lowestAddress = image->capacity;
  image->highestAddress = 0;
  std::uint64_t base = 0;
  // Without a buffer nothing fits.
  const std::uint64_t capacity = image->data != nullptr ? image->capacity : 0;

  const FileDescriptor fd(OpenRegularFile(path));
  if (fd.get() < 0) {
    HexErrorBox("Error opening HEX file for input!");
    return kHexNoFileOrEof;
  }
  RecordTexts texts(fd.get());
  HexRecord record;
  std::string_view text;
  while (texts.Next(&text)) {
    const int result = ParseHexRecord(text, &record);
    if (result != kHexOk) return result;
    const std::uint32_t n = record.byteCount;
    switch (record.recordType) {
      case kData: {
        if (n == 0) break;
        const std::uint64_t start = base + record.address;
        if (start + n > capacity) {
          HexErrorBox(kCapacityText + Shown(text));
          return kHexOk;
        }
        std::memcpy(image->data.get() + start, record.data.data(), n);
        image->lowestAddress = std::min(image->lowestAddress, static_cast<std::uint32_t>(start));
        image->highestAddress = std::max(image->highestAddress, static_cast<std::uint32_t>(start + n - 1));
        break;
      }
      case kEndOfFile:
        return kHexOk;
      case kExtendedSegmentAddress:
        base = AddressWord(record) * 16;
        break;
      case kExtendedLinearAddress:
        base = AddressWord(record) * 65536;
        break;
      case kStartSegmentAddress:
      case kStartLinearAddress:
        break;
      default:
        HexErrorBox("Unsupported HEX record format!\t\t\t\t\t  \nLine from file was: " + Shown(text));
        break;
    }
  }
  HexErrorBox("Premature end of file encountered! Make sure file contains an EOF-record.");
  return kHexNoFileOrEof;
}

int LoadHexImage(const std::string& path, HexImage* image) {
  // The length as unsigned: a file of 2 GB or more must not give a negative size.
  const auto length = static_cast<std::uint32_t>(GetFileLength(path));
  const std::uint32_t capacity = std::min(length, kHexImageLimit);
  AllocHexImage(capacity, image);
  if (capacity != 0 && image->data == nullptr) {
    image->lowestAddress = image->capacity;
    image->highestAddress = 0;
    return kHexNoFileOrEof;
  }
  return ReadHexFile(image, path);
}

std::uint8_t HexImageByte(const HexImage& image, std::uint32_t position) {
  if (position >= image.capacity || image.data == nullptr) {
    HexErrorBox("Address outside legal range!");
    return 0xFF;
  }
  return image.data[position];
}
