// The Intel HEX reader: small files with their exact messages and results,
// a randomised round trip, and mutated files.
#include "hex_reader.h"

#include "test_support.h"

#include "other_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using velkon_test::Box;
using velkon_test::Bytes;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;
using velkon_test::Warnings;

// ---- what the tests write and expect --------------------------------------------

std::string Hex2(unsigned v, bool lower = false) {
  char s[3];
  // The mask keeps the low byte, so callers can pass a whole address for its lower half: 0x1234
  // gives "34".
  std::snprintf(s, sizeof s, lower ? "%02x" : "%02X", v & 0xFF);
  return s;
}

// One record text with its checksum.
std::string Record(std::uint8_t type, std::uint16_t address, const Bytes& data, bool lower = false) {
  // The checksum covers the count, both address bytes, the type and the data; the loop below adds
  // the data.
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  std::string text = ":" + Hex2(static_cast<unsigned>(data.size()), lower) + Hex2(address >> 8, lower) +
                     Hex2(address, lower) + Hex2(type, lower);
  for (const auto b : data) {
    text += Hex2(b, lower);
    sum += b;
  }
  // Makes all bytes of the record add up to 0 modulo 256. Four data bytes 1, 2, 3, 4 at address 0
  // sum to 4 + 10 = 0x0E, so the checksum is F2. When the low byte of the sum is 0, Hex2 cuts
  // 0x100 to "00".
  return text + Hex2(0x100 - (sum & 0xFF), lower);
}

const std::string kEof = ":00000001FF";

// Values count up from `first` and wrap after 255, so neighbouring bytes differ and a shifted copy
// shows in the comparison.
Bytes Ramp(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Missing3 and Missing4 differ only in the white space before the line break. Missing3 belongs to
// a text too short for its fields, Missing4 to one with fewer data bytes than its count announces,
// so the exact white space tells which check spoke.
std::string Missing3(const std::string& t) {
  return "Wrong HEX file format, missing fields!\t\t\t  \nLine from file was: (" + t + ").";
}
std::string NoColon(const std::string& t) {
  return "Wrong HEX file format, does not start with colon!\t\t\t   \nLine from file was: (" + t + ").";
}
std::string Missing4(const std::string& t) {
  return "Wrong HEX file format, missing fields!\t\t\t\t\nLine from file was: (" + t + ").";
}
std::string Checksum(const std::string& t) {
  return "Wrong checksum for HEX record!\t\t\t   \nLine from file was: (" + t + ").";
}
// Unlike the messages above, this one ends with the bare record text, without parentheses and full
// stop. KnownMessage and the cases with NUL bytes depend on that difference.
std::string Unsupported(const std::string& t) {
  return "Unsupported HEX record format!\t\t\t\t\t  \nLine from file was: " + t;
}
std::string OverCapacity(const std::string& t) {
  return "Firmware *.hex file have code placed in BootSection area.\t\t\t\t\t\t  \n"
         "Currently max programm code limit = 65536 bytes.\n"
         "ISP can write/verify only first 65536 bytes.\t\t\t\t\t\t  \n"
         "ISP programmer reject all code over 64kB.\n"
         "File over-capacity from line was: " +
         t;
}
const std::string kPremature = "Premature end of file encountered! Make sure file contains an EOF-record.";
const std::string kZeroSize = "Cannot have zero-size HEX buffer!";
const std::string kOpenError = "Error opening HEX file for input!";
const std::string kInvalidDigit = "Invalid hex digit found!";
const std::string kOverflow = "Hex conversion overflow! Too many hex digits in string.";
const std::string kEmptyDigits = "Cannot convert zero-length hex-string to number!";
const std::string kOutside = "Address outside legal range!";

// Every byte of the image: `written` where given, 0xFF elsewhere; the bounds
// those bytes give.
void ExpectImage(const HexImage& image, const std::map<std::uint32_t, Bytes>& written) {
  std::vector<std::uint8_t> expected(image.capacity, 0xFF);
  std::optional<std::uint32_t> low, high;
  for (const auto& [address, bytes] : written) {
    // Keeps the copy below inside `expected`: a wrong expectation ends this helper instead of
    // writing past the vector.
    ASSERT_LE(address + bytes.size(), image.capacity);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + address);
    low = std::min(low.value_or(address), address);
    // The last byte counts, not the one after it: 16 bytes at 0x0100 give 0x010F. Each entry must
    // hold at least one byte, or the subtraction would point before its address.
    high = std::max(high.value_or(0), static_cast<std::uint32_t>(address + bytes.size() - 1));
  }
  if (image.capacity > 0) {
    ASSERT_NE(image.data, nullptr);
    const std::vector<std::uint8_t> actual(image.data.get(), image.data.get() + image.capacity);
    // Compared as a bool, so a mismatch prints one sentence and not up to 65536 byte values.
    EXPECT_TRUE(actual == expected) << "image contents differ";
  }
  // An image without data has its capacity as lowest and 0 as highest address. With a capacity
  // above 0 the lowest then exceeds the highest, and no address lies between them.
  EXPECT_EQ(image.lowestAddress, low.value_or(image.capacity));
  EXPECT_EQ(image.highestAddress, high.value_or(0));
}

class HexReaderTest : public ::testing::Test {
 protected:
  // The recorder outlives a single test, so boxes left by an earlier one must go first.
  void SetUp() override { MessageBoxRecorder().Clear(); }

  std::string Write(const std::string& text, const std::string& name = "firmware.hex") {
    const std::string path = (std::filesystem::path(store.dir()) / name).string();
    // Binary mode keeps line ends as they are given. The stream is a temporary that closes at the
    // end of this statement, so the file is complete before a reader opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Reads `text` as a file: through LoadHexImage, or into an image of the
  // given capacity.
  int Read(const std::string& text, HexImage* image, std::uint32_t capacity = 0) {
    const std::string path = Write(text);
    if (capacity == 0) return LoadHexImage(path, image);
    // ReadHexFile fills an image that already has its capacity, so the allocation must come first.
    AllocHexImage(capacity, image);
    return ReadHexFile(image, path);
  }

  velkon_test::ScopedSettingsStore store;  // a private directory for the files
};

// ---- small files --------------------------------------------------------------------

TEST_F(HexReaderTest, SmallFiles) {
  const std::string r0 = Record(0, 0x0000, {1, 2, 3, 4});
  // The count 10 is hexadecimal and announces 16 data bytes, but only ten follow before the last
  // two digits.
  const std::string shortCount = ":10000000" + std::string("00112233445566778899") + "AA";
  // Swaps the last digit for another valid one, so F2 becomes F0 and only the checksum is wrong.
  std::string badSum = r0;
  badSum.back() = badSum.back() == '0' ? '1' : '0';
  const std::string r128 = Record(0, 0x0000, Ramp(128, 0));
  // Both records move the base to 0x10000, the first address beyond 64 KB: type 4 gives the upper
  // 16 bits, 1 << 16, and type 2 a segment, 0x1000 * 16. The record `after`, at offset 0, then
  // falls just outside.
  const std::string type4High = Record(4, 0, {0x00, 0x01});
  const std::string type2High = Record(2, 0, {0x10, 0x00});
  const std::string after = Record(0, 0x0000, {5});
  const std::string type6 = Record(6, 0, {});
  // Address 0x0400 is 1024, far more than the length of the short file it is used in, and that
  // length is the capacity.
  const std::string at400 = Record(0, 0x0400, {1, 2});
  // Fills 0x10 to 0x1F: it just fits a capacity of 32 and is one byte too long for 31.
  const std::string atCapacity = Record(0, 0x0010, Ramp(16, 0x40));
  // The checksum is that of data byte 0x11: "1G" reads as 1, 1.
  const std::string badDigit = ":010000001GEE";

  struct Case {
    const char* name;
    std::string text;
    std::uint32_t capacity;  // 0: LoadHexImage's, the file's length
    int result;
    std::vector<std::string> boxes;
    std::map<std::uint32_t, Bytes> written;
  };
  // The results: -1 no end-of-file record, -2 no colon, -3 too short for the fields, -4 fewer data
  // bytes than announced, -5 wrong checksum. Over-capacity data, unsupported types and invalid
  // digits give a box but still 1. Bytes stored before an error stay in the image, while a record
  // that does not fit is left out whole: the 16 bytes at 0x10 store nothing in a capacity of 31.
  const Case cases[] = {
      {"CR LF", r0 + "\r\n" + kEof + "\r\n", 0, 1, {}, {{0, {1, 2, 3, 4}}}},
      {"LF", r0 + "\n" + kEof + "\n", 0, 1, {}, {{0, {1, 2, 3, 4}}}},
      {"blanks, tabs and blank lines", "\n  \t" + r0 + " \t\r\n\n \v\f \n\t" + kEof + "  \n\n", 0, 1, {},
       {{0, {1, 2, 3, 4}}}},
      {"no final line break", r0 + "\n" + kEof, 0, 1, {}, {{0, {1, 2, 3, 4}}}},
      {"no end-of-file record", r0 + "\r\n", 0, -1, {kPremature}, {{0, {1, 2, 3, 4}}}},
      {"only white space", " \r\n\t\n", 0, -1, {kPremature}, {}},
      {"text after the end-of-file record", r0 + "\n" + kEof + "\n:zz broken\n" + after + "\n", 0, 1, {},
       {{0, {1, 2, 3, 4}}}},
      {"blank inside a record", r0 + "\n: 00000001FF\n", 0, -3, {Missing3(":")}, {{0, {1, 2, 3, 4}}}},
      {"colon and four zeros", ":0000\n" + kEof, 0, -3, {Missing3(":0000")}, {}},
      {"short text without colon", "0000\n" + kEof, 0, -2, {Missing3("0000"), NoColon("0000")}, {}},
      {"long text without colon", "0000000001FF\n", 0, -2, {NoColon("0000000001FF")}, {}},
      {"sixteen announced, ten held", r0 + "\n" + shortCount + "\n" + kEof, 0, -4, {Missing4(shortCount)},
       {{0, {1, 2, 3, 4}}}},
      {"wrong checksum", badSum + "\n" + kEof, 0, -5, {Checksum(badSum)}, {}},
      {"wrong checksum of the end-of-file record", ":00000001FE\n", 0, -5, {Checksum(":00000001FE")}, {}},
      {"128-byte record", r128 + "\n" + kEof + "\n", 0, 1, {}, {{0, Ramp(128, 0)}}},
      {"empty data record", ":0000000000\n" + kEof, 0, 1, {}, {}},
      {"type 4 beyond 64 KB", r0 + "\n" + type4High + "\n" + after + "\n" + kEof, 65536, 1, {OverCapacity(after)},
       {{0, {1, 2, 3, 4}}}},
      {"type 2 beyond 64 KB", r0 + "\n" + type2High + "\n" + after + "\n" + kEof, 65536, 1, {OverCapacity(after)},
       {{0, {1, 2, 3, 4}}}},
      {"type 2 inside the image", Record(2, 0, {0x00, 0x01}) + "\n" + after + "\n" + kEof, 0, 1, {}, {{16, {5}}}},
      {"type 4 back to 0", type4High + "\n" + Record(4, 0, {0, 0}) + "\n" + after + "\n" + kEof, 0, 1, {},
       {{0, {5}}}},
      {"type 4 with one data byte", Record(4, 0, {0x01}) + "\n" + after + "\n" + kEof, 65536, 1,
       {OverCapacity(after)}, {}},
      {"types 3, 5 and 6",
       Record(3, 0, {0, 0, 0, 0}) + "\n" + Record(5, 0, {0, 0, 0, 0}) + "\n" + type6 + "\n" + after + "\n" + kEof, 0,
       1, {Unsupported(type6)}, {{0, {5}}}},
      {"records out of order",
       Record(0, 0x0100, Ramp(16, 0xA0)) + "\n" + Record(0, 0x0000, Ramp(16, 0x10)) + "\n" + kEof, 65536, 1, {},
       {{0x0100, Ramp(16, 0xA0)}, {0x0000, Ramp(16, 0x10)}}},
      {"later record overwrites", Record(0, 0, {1, 2, 3}) + "\n" + Record(0, 1, {9}) + "\n" + kEof, 0, 1, {},
       {{0, {1, 9, 3}}}},
      {"ending exactly at capacity", atCapacity + "\n" + kEof, 32, 1, {}, {{16, Ramp(16, 0x40)}}},
      {"one byte beyond capacity", atCapacity + "\n" + kEof, 31, 1, {OverCapacity(atCapacity)}, {}},
      {"file shorter than its addresses", at400 + "\n" + kEof, 0, 1, {OverCapacity(at400)}, {}},
      {"lower-case digits", Record(0, 0x0ABC, {0xDE, 0xAD, 0xBE, 0xEF}, true) + "\n" + kEof, 65536, 1, {},
       {{0x0ABC, {0xDE, 0xAD, 0xBE, 0xEF}}}},
      {"invalid digit", badDigit + "\n" + kEof, 0, 1, {kInvalidDigit}, {{0, {0x11}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBoxRecorder().Clear();
    HexImage image;
    EXPECT_EQ(Read(c.text, &image, c.capacity), c.result);
    EXPECT_EQ(RecordedBoxes(), Warnings(c.boxes));
    if (c.capacity == 0) {
      // LoadHexImage takes the file's length as capacity, up to 64 KB. Data that starts at address
      // 0 without gaps fits, since each byte takes at least two characters in the file.
      EXPECT_EQ(image.capacity, std::min<std::size_t>(c.text.size(), 65536));
    }
    // Checked after failures too, because the bytes and bounds from before the error must be right
    // as well.
    ExpectImage(image, c.written);
  }
}

TEST_F(HexReaderTest, FilesThatCannotBeRead) {
  const std::string missing = (std::filesystem::path(store.dir()) / "missing.hex").string();
  // A directory with a fitting name exists but has no content to read, and must be refused like a
  // missing file.
  const std::string directory = (std::filesystem::path(store.dir()) / "a.hex").string();
  std::filesystem::create_directory(directory);
  const std::string empty = Write("", "empty.hex");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> boxes;
  };
  // A failure does not stop the steps after it, so one bad path gives three boxes: unreadable
  // file, zero-size buffer, failed open. The empty file can be opened, so its last box is about
  // the missing end-of-file record.
  const Case cases[] = {
      {"missing", missing, {"Can not reade file:\n" + missing, kZeroSize, kOpenError}},
      {"directory", directory, {"Can not reade file:\n" + directory, kZeroSize, kOpenError}},
      {"empty", empty, {kZeroSize, kPremature}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBoxRecorder().Clear();
    HexImage image;
    EXPECT_EQ(LoadHexImage(c.path, &image), -1);
    EXPECT_EQ(RecordedBoxes(), Warnings(c.boxes));
    EXPECT_EQ(image.capacity, 0u);
    // An image without data reports its capacity as lowest address, and that is 0 here.
    EXPECT_EQ(image.lowestAddress, 0u);
    EXPECT_EQ(image.highestAddress, 0u);
  }
}

// ---- long record texts ----------------------------------------------------------------

// As many characters as the longest record (255 data bytes) has.
constexpr std::size_t kLongest = 521;

// A record text as a message shows it: cut after kLongest characters.
std::string Cut(const std::string& text) {
  // The dots appear only when something is lost: 521 characters stay whole, 522 become the first
  // 521 and "...".
  return text.size() <= kLongest ? text : text.substr(0, kLongest) + "...";
}

// Bytes this thread has read from files so far, when the kernel tells.
std::optional<std::uint64_t> BytesReadByThisThread() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    // The kernel adds to rchar what read calls return, also when the data comes from the page
    // cache, so a cached file does not hide a long read.
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// Record texts longer than any record: a message quotes the first 521
// characters and marks the cut; characters after the checksum are still
// ignored, and what follows the text is read.
TEST_F(HexReaderTest, LongRecordTextsAreQuotedCut) {
  const std::string tail(1 << 20, 'A');
  const std::string type6 = Record(6, 0, {}) + tail;
  const std::string longest = Record(6, 0, Ramp(255, 0));
  // One colon, eight digits for count, address and type, 510 for 255 data bytes and two for the
  // checksum: 1 + 8 + 510 + 2 = 521.
  ASSERT_EQ(longest.size(), kLongest);
  // The fields of this record sum to 0, so its checksum would be 00 and FF is wrong. The tail
  // behind it takes no part in the sum.
  const std::string badSum = ":00000000FF" + tail;
  const std::string beyond = Record(0, 0x0400, {1, 2}) + tail;
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t capacity;
    int result;
    std::vector<std::string> boxes;
  };
  // The first row has to reach its end-of-file record, so the reader must find the next line after
  // each MiB. In the last row a MiB behind the end-of-file record changes nothing and gives no
  // box.
  const Case cases[] = {
      {"three unsupported records of a MiB", type6 + "\n" + type6 + "\n" + type6 + "\n" + kEof, 65536, 1,
       {Unsupported(Cut(type6)), Unsupported(Cut(type6)), Unsupported(Cut(type6))}},
      {"longest record whole", longest + "\n" + kEof, 65536, 1, {Unsupported(longest)}},
      {"one character more", longest + "0\n" + kEof, 65536, 1, {Unsupported(longest + "...")}},
      {"no colon", tail + "\n" + kEof, 65536, -2, {NoColon(Cut(tail))}},
      {"wrong checksum", badSum + "\n" + kEof, 65536, -5, {Checksum(Cut(badSum))}},
      {"beyond capacity", beyond + "\n" + kEof, 256, 1, {OverCapacity(Cut(beyond))}},
      {"end-of-file record", kEof + tail, 65536, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBoxRecorder().Clear();
    HexImage image;
    EXPECT_EQ(Read(c.text, &image, c.capacity), c.result);
    const auto boxes = RecordedBoxes();
    EXPECT_EQ(boxes, Warnings(c.boxes));
    for (const Box& box : boxes) EXPECT_LT(box.text.size(), 1000u);
  }
}

// A run without white space is read only as far as it can matter: a text
// that ends the reading is not read to its end, however long the file, and
// the rest of a text that does not end it passes holes without reading them.
TEST_F(HexReaderTest, LongRunsAreReadOnlyAsFarAsTheyMatter) {
  constexpr std::uintmax_t kSize = 256u << 20;
  const std::string badSum = ":00000000FF";
  const std::string beyond = Record(0, 0x0400, {1, 2});
  // The capacity stops at 64 KB, so `beyond` alone, at 0x0400, would fit into the image of this
  // large file. This record moves it to 0x10400.
  const std::string type4High = Record(4, 0, {0x00, 0x01});
  // The digits of ":" and NUL bytes each count 0: an empty data record.
  const std::vector<std::string> emptyRecord(10, kInvalidDigit);
  // The ten messages come from the characters after the colon: two for the count, four for the
  // address, two each for type and checksum. If only the hole follows, the missing end-of-file
  // record adds one more.
  std::vector<std::string> withPremature = emptyRecord;
  withPremature.push_back(kPremature);
  struct Case {
    const char* name;
    std::string head;  // then NUL bytes to kSize, a hole in the file,
    std::string tail;  // which ends with this
    int result;
    // Where a message quotes NUL bytes, its closing ")." stands behind the first of them and is
    // not shown, so those rows cut two characters. The over-capacity message ends with the quoted
    // text and needs no cut.
    std::vector<std::string> boxes;
  };
  // A message box shows its text up to the first NUL byte.
  const Case cases[] = {
      {"nothing but NUL bytes", "", "", -2, {NoColon("").substr(0, NoColon("").size() - 2)}},
      {"end-of-file record", kEof + std::string(100, 'Z'), "", 1, {}},
      {"wrong checksum", badSum, "", -5, {Checksum(badSum).substr(0, Checksum(badSum).size() - 2)}},
      {"beyond capacity", type4High + "\n" + beyond, "", 1, {OverCapacity(beyond)}},
      {"empty record", ":", "", -1, withPremature},
      {"empty record, end-of-file record at the end", ":", "\n" + kEof, 1, emptyRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBoxRecorder().Clear();
    const std::string path = Write(c.head, "sparse.hex");
    // Growing the file first leaves a hole that takes no written data. The tail is then appended
    // behind it, so that the size comes out at exactly kSize.
    std::filesystem::resize_file(path, kSize - c.tail.size());
    std::ofstream(path, std::ios::binary | std::ios::app) << c.tail;
    ASSERT_EQ(std::filesystem::file_size(path), kSize);
    // The two counts enclose nothing but the load, as the difference is taken to be what the
    // reader read. The limit of 1 MiB stands against a file of 256 MiB.
    const auto before = BytesReadByThisThread();
    HexImage image;
    EXPECT_EQ(LoadHexImage(path, &image), c.result);
    const auto after = BytesReadByThisThread();
    EXPECT_EQ(RecordedBoxes(), Warnings(c.boxes));
    if (before && after) {
      EXPECT_LT(*after - *before, 1u << 20);
    } else {
      // Without the counter the limit above would go unchecked, so the test fails and does not
      // pass silently.
      ADD_FAILURE() << "this kernel does not count the bytes a thread reads";
    }
  }
}

// The rest of a long text is read past up to the first white space of any
// kind, wherever it falls, and only there: characters near the white-space
// codes do not end a text.
TEST_F(HexReaderTest, LongTextsEndAtTheirWhiteSpace) {
  // A start record is accepted without a box and stores nothing, so only the way past the long
  // text decides the outcome.
  const std::string start = Record(3, 0, {0, 0, 0x12, 0x34});
  // The codes 08 and 0E lie just outside the white space 09 to 0D, and 1F and 21 on both sides of
  // the blank. The length 7 is needed because the first byte is NUL, and the 'A' is added apart
  // because it would otherwise extend the last escape.
  const std::string filler = std::string("\x00\x08\x0E\x1F\x21\xA0\xFF", 7) + "A";
  // The lengths lie around the longest record, around 64 KB and far beyond, so the white space
  // falls on both sides of those limits.
  for (const std::size_t length : {std::size_t{520}, kLongest, kLongest + 1, std::size_t{65535},
                                   std::size_t{65536}, std::size_t{65537}, std::size_t{200003}}) {
    for (const char space : {' ', '\t', '\n', '\v', '\f', '\r'}) {
      SCOPED_TRACE(testing::Message() << length << " characters, then " << static_cast<int>(space));
      std::string text = start;
      while (text.size() < length) text += filler[text.size() % filler.size()];
      text.resize(length);
      text += space;
      // The end-of-file record follows directly. If the white space were missed, the record would
      // be swallowed and the result would be -1; if the text ended early, its rest would be read
      // as a record without a colon.
      text += kEof;
      MessageBoxRecorder().Clear();
      HexImage image;
      EXPECT_EQ(Read(text, &image, 65536), 1);
      EXPECT_TRUE(RecordedBoxes().empty());
    }
  }
}

// A file its mode keeps from us is refused as a missing one is, and read once
// the mode lets us. Modes do not bind root: a suite run as root reads as the
// other user, let past the directories above the file's, so that only the
// file's own mode decides.
TEST_F(HexReaderTest, UnreadableFile) {
  const std::string path = Write(Record(0, 0, {1}) + "\n" + kEof);
  std::string given = path;  // the path the reader is given
  std::unique_ptr<other_user::Passage> passage;
  if (other_user::Possible()) {
    // Mode 0711 lets other users pass through the directory without listing it.
    ASSERT_EQ(chmod(store.dir().c_str(), 0711), 0);
    passage = std::make_unique<other_user::Passage>(store.dir());
    ASSERT_TRUE(passage->valid());
    given = passage->To(std::filesystem::path(path).filename().string());
  }
  using std::filesystem::perms;
  struct Case {
    const char* what;
    perms mode;
    int result;
    std::vector<Box> boxes;
  } const cases[] = {
      {"unreadable", perms::none, -1, Warnings({"Can not reade file:\n" + given, kZeroSize, kOpenError})},
      {"readable by all", perms::owner_read | perms::group_read | perms::others_read, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode is changed under the file's own path, while the reader opens `given`, which may
    // lead there another way.
    std::filesystem::permissions(path, c.mode);
    // 0 when the reader does what it should, else what it did on standard error.
    auto read = [&] {
      MessageBoxRecorder().Clear();
      HexImage image;
      const int result = LoadHexImage(given, &image);
      const std::vector<Box> boxes = RecordedBoxes();
      // Result and boxes are compared inside the lambda, so both ways of running it, directly or
      // through other_user::Process, need only its 0 or 1.
      if (result == c.result && boxes == c.boxes) return 0;
      std::fprintf(stderr, "read %s: result %d\n", given.c_str(), result);
      for (const Box& box : boxes) std::fprintf(stderr, "  box: %s\n", box.text.c_str());
      return 1;
    };
    if (!other_user::Possible()) {
      EXPECT_EQ(read(), 0);
      continue;
    }
    other_user::Process reader(read);
    EXPECT_TRUE(reader.ready()) << reader.failure();
  }
}

// A failed open leaves an image that was read before empty.
TEST_F(HexReaderTest, FailedOpenEmptiesTheBounds) {
  HexImage image;
  // Leaves the bounds 4 and 5 behind, which the failed open below must not keep.
  ASSERT_EQ(Read(Record(0, 4, {1, 2}) + "\n" + kEof, &image, 64), 1);
  EXPECT_EQ(ReadHexFile(&image, (std::filesystem::path(store.dir()) / "none").string()), -1);
  // The capacity of 64 stays; only the bounds return to those of an image without data.
  EXPECT_EQ(image.lowestAddress, 64u);
  EXPECT_EQ(image.highestAddress, 0u);
}

TEST_F(HexReaderTest, ParseSplitsTheFields) {
  HexRecord record;
  // The count of 3 decides where the checksum stands, so the text behind it is ignored.
  ASSERT_EQ(ParseHexRecord(Record(0, 0x1234, {0xAB, 0xCD, 0xEF}) + "trailing", &record), 1);
  EXPECT_EQ(record.byteCount, 3);
  EXPECT_EQ(record.address, 0x1234u);
  EXPECT_EQ(record.recordType, 0);
  EXPECT_EQ(Bytes(record.data.begin(), record.data.begin() + 3), (Bytes{0xAB, 0xCD, 0xEF}));
  // The parser accepts any type, here 0x42; whether a type is supported is decided later, while a
  // file is read. With 255 data bytes it also fills the largest count a record can announce.
  ASSERT_EQ(ParseHexRecord(Record(0x42, 0xFFFF, Ramp(255, 1)), &record), 1);
  EXPECT_EQ(record.byteCount, 255);
  EXPECT_EQ(record.address, 0xFFFFu);
  EXPECT_EQ(record.recordType, 0x42);
  EXPECT_EQ(record.data[254], 255);
  EXPECT_TRUE(RecordedBoxes().empty());
  // Both checks speak for an empty text: first the missing fields, then the missing colon, whose
  // -2 is the result.
  EXPECT_EQ(ParseHexRecord("", &record), -2);
  EXPECT_EQ(RecordedBoxes(), Warnings({Missing3(""), NoColon("")}));
}

TEST_F(HexReaderTest, HexToInt) {
  struct Case {
    std::string digits;
    std::uint32_t value;
    std::vector<std::string> boxes;
  };
  // Only the last eight digits remain, with one overflow box however many are too many. An invalid
  // digit repeats the value before it, or counts 0 at the start: "3zz" is 0x333 and "G1" is 0x01.
  // In "1234567890X" the X repeats the 0, and the last eight of the eleven digits give 0x45678900.
  const Case cases[] = {
      {"", 0, {kEmptyDigits}},
      {"0", 0, {}},
      {"aBcD", 0xABCD, {}},
      {"FFFFFFFF", 0xFFFFFFFF, {}},
      {"123456789", 0x23456789, {kOverflow}},
      {"1G", 0x11, {kInvalidDigit}},
      {"G1", 0x01, {kInvalidDigit}},
      {"3zz", 0x333, {kInvalidDigit, kInvalidDigit}},
      {"1234567890X", 0x45678900, {kOverflow, kInvalidDigit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    MessageBoxRecorder().Clear();
    EXPECT_EQ(HexToInt(c.digits), c.value);
    EXPECT_EQ(RecordedBoxes(), Warnings(c.boxes));
  }
}

TEST_F(HexReaderTest, ImageByteInsideAndOutside) {
  HexImage image;
  ASSERT_EQ(Read(Record(0, 2, {0x5A}) + "\n" + kEof, &image, 4), 1);
  EXPECT_EQ(HexImageByte(image, 2), 0x5A);
  EXPECT_EQ(HexImageByte(image, 3), 0xFF);
  EXPECT_TRUE(RecordedBoxes().empty());
  // Address 4 is the first outside a capacity of 4, and an image without capacity has no valid
  // address at all. The 0xFF returned is also what an unwritten byte gives, so only the box tells
  // the two apart.
  EXPECT_EQ(HexImageByte(image, 4), 0xFF);
  EXPECT_EQ(HexImageByte(HexImage{}, 0), 0xFF);
  EXPECT_EQ(RecordedBoxes(), Warnings({kOutside, kOutside}));
}

// ---- random images --------------------------------------------------------------------

// Writes `image` (address -> byte) as records of 1 to 255 bytes in random
// order, addressed through type 2 and type 4 records, with start records,
// mixed line ends and mixed case.
std::string WriteRandomHex(std::mt19937& rng, const std::vector<std::pair<std::uint32_t, Bytes>>& records) {
  std::string text;
  // Follows the base a reader holds after each address record, so that the offsets written below
  // lead to the intended addresses.
  std::uint32_t base = 0;
  auto line = [&](const std::string& r) {
    text += r;
    text += rng() % 2 ? "\r\n" : "\n";
  };
  for (const auto& [address, data] : records) {
    const bool lower = rng() % 4 == 0;
    switch (rng() % 4) {
      case 0: {  // a segment somewhere below the address
        // The segment is at most address / 16, so its base never lies above the address. For
        // 0x1234 the largest segment is 0x123, with base 0x1230 and offset 4.
        const std::uint32_t segment = std::uniform_int_distribution<std::uint32_t>(0, address / 16)(rng);
        line(Record(2, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)}, lower));
        base = segment * 16;
        break;
      }
      case 1:
        line(Record(4, 0, {0, 0}, lower));
        base = 0;
        break;
      case 2:
        // Start records must not move the base, so `base` stays as it is.
        line(Record(static_cast<std::uint8_t>(rng() % 2 ? 3 : 5), 0, {0, 0, 0x12, 0x34}, lower));
        break;
      default:
        break;
    }
    // A base kept from an earlier record may lie above this address, and a data record holds only
    // offsets from 0 to 0xFFFF. In both cases the base goes back to 0 first.
    if (address < base || address - base > 0xFFFF) {
      line(Record(4, 0, {0, 0}, lower));
      base = 0;
    }
    line(Record(0, static_cast<std::uint16_t>(address - base), data, lower));
  }
  line(kEof);
  return text;
}

TEST_F(HexReaderTest, RandomImagesReadBackByteForByte) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<std::uint32_t, Bytes>> records;
    std::map<std::uint32_t, Bytes> written;
    // -1 marks a byte that was never written. This keeps it apart from a written 0xFF, which looks
    // the same in the image but counts for the bounds.
    std::vector<int> model(65536, -1);
    // Round 0 has no data at all: the file is the end-of-file record alone and the image must stay
    // empty.
    const int count = round == 0 ? 0 : std::uniform_int_distribution<int>(1, 40)(rng);
    for (int i = 0; i < count; ++i) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 255)(rng);
      // Keeps the last byte inside the image: 255 bytes start at 65281 at most and then end at
      // 65535.
      const auto address = std::uniform_int_distribution<std::uint32_t>(0, static_cast<std::uint32_t>(65536 - n))(rng);
      Bytes data(n);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      // Records may overlap. The model is filled in the order of the file, so the later record
      // wins, as it must in the reader.
      for (std::size_t k = 0; k < n; ++k) model[address + k] = data[k];
      records.emplace_back(address, data);
    }
    for (std::uint32_t a = 0; a < model.size(); ++a) {
      // One entry for each byte, taken from the finished model, so overlaps are already settled
      // when ExpectImage copies them.
      if (model[a] >= 0) written[a] = {static_cast<std::uint8_t>(model[a])};
    }
    HexImage image;
    ASSERT_EQ(Read(WriteRandomHex(rng, records), &image, 65536), 1);
    EXPECT_TRUE(RecordedBoxes().empty());
    ExpectImage(image, written);
  }
}

// ---- mutated files ---------------------------------------------------------------------

bool KnownMessage(const std::string& text) {
  static const std::string heads[] = {
      Missing3(""), NoColon(""), Missing4(""), Checksum(""), Unsupported(""), OverCapacity(""),
      kPremature, kZeroSize, kInvalidDigit, kOverflow, kEmptyDigits};
  for (std::string head : heads) {
    // Built with an empty text, these messages end in "()."; cutting two characters leaves the
    // opening parenthesis, so the head matches whatever text is quoted.
    if (head.ends_with(").")) head.resize(head.size() - 2);
    if (text.starts_with(head)) return true;
  }
  return false;
}

TEST_F(HexReaderTest, MutatedFilesEndWithAResultAndStayInsideTheImage) {
  std::mt19937 rng(4711);
  const std::string digits = "0123456789ABCDEFabcdef";
  std::vector<std::string> originals;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::pair<std::uint32_t, Bytes>> records;
    for (int r = 0; r < 12; ++r) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
      // These files stay well under 2000 characters, and their length is the capacity, so
      // addresses up to 4000 bring records that do not fit beside ones that do.
      records.emplace_back(std::uniform_int_distribution<std::uint32_t>(0, 4000)(rng), Ramp(n, static_cast<std::uint8_t>(r)));
    }
    originals.push_back(WriteRandomHex(rng, records));
  }
  // Counts how often each result occurs. The check after the loop needs all six at least once, so
  // another seed or other mutations can fail it although the reader is right.
  std::map<int, int> results;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    std::string text = originals[rng() % originals.size()];
    const int mutations = 1 + static_cast<int>(rng() % 3);
    // A cut or an early end can leave nothing, and the remainder by a size of 0 below would be
    // undefined.
    for (int m = 0; m < mutations && !text.empty(); ++m) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 6) {
        case 0:  // a flipped digit
          text[at] = digits[rng() % digits.size()];
          break;
        case 1:  // a cut
          text.erase(at, rng() % 60);
          break;
        case 2: {  // a huge byte count
          const auto colon = text.find(':', at);
          // Needs two characters behind the colon. They are replaced in place, so the record
          // announces 255 data bytes while its length stays the same.
          if (colon != std::string::npos && colon + 3 <= text.size()) text.replace(colon + 1, 2, "FF");
          break;
        }
        case 3: {  // binary garbage
          std::string garbage(1 + rng() % 300, '\0');
          for (auto& ch : garbage) ch = static_cast<char>(rng());
          text.insert(at, garbage);
          break;
        }
        case 4:  // the file ends early
          text.resize(at);
          break;
        default:  // any byte
          text[at] = static_cast<char>(rng());
          break;
      }
    }
    MessageBoxRecorder().Clear();
    HexImage image;
    const int result = Read(text, &image);
    EXPECT_TRUE(result == 1 || (result <= -1 && result >= -5)) << result;
    ++results[result];
    // Must hold before the bytes are looked at, because the loop below takes its range from the
    // capacity.
    ASSERT_EQ(image.capacity, std::min<std::size_t>(text.size(), 65536));
    // The lowest address equals the capacity only when nothing was stored, also for an empty file,
    // where both are 0.
    if (image.lowestAddress == image.capacity) {
      EXPECT_EQ(image.highestAddress, 0u);
    } else {
      EXPECT_LE(image.lowestAddress, image.highestAddress);
      EXPECT_LT(image.highestAddress, image.capacity);
    }
    for (std::uint32_t a = 0; a < image.capacity; ++a) {
      // What lies between the bounds cannot be foretold for a mutated file, but a byte outside
      // them that is not 0xFF was written without being counted.
      if (a < image.lowestAddress || a > image.highestAddress) {
        ASSERT_EQ(image.data[a], 0xFF) << a;
      }
    }
    for (const Box& box : RecordedBoxes()) {
      EXPECT_TRUE(KnownMessage(box.text)) << box.text;
      EXPECT_EQ(box.caption, "velkon");
    }
  }
  // The mutations reach every way the reading can end.
  for (const int r : {1, -1, -2, -3, -4, -5}) EXPECT_GT(results[r], 0) << r;
}

}  // namespace
