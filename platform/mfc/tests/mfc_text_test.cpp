/*
 * Checks how CString behaves through its public calls: printf-style formatting, comparing and
 * slicing, and writing through a raw buffer. Tests share no state, but the formatting and buffer
 * tests keep changing one string, so their steps depend on order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mfc/exception.h"
#include "mfc/text.h"

namespace {

TEST(MfcTextTest, FormatProducesPrintfText) {
  CString s;
  s.Format(
      "velkon: Can`t add new communication channel:\r\nDevice ID: 0x%X\r\nThis channel already "
      "Open.",
      0x81);
  EXPECT_EQ(s,
            "velkon: Can`t add new communication channel:\r\nDevice ID: 0x81\r\nThis channel "
            "already Open.");
  CString name("USB-CAN");
  s.Format("Error: USB can`t open '%s'", name.GetString());
  EXPECT_EQ(s, "Error: USB can`t open 'USB-CAN'");
  s.Format("\nGetQueueStatus error!! :0x%luX\n", 4ul);
  EXPECT_EQ(s, "\nGetQueueStatus error!! :0x4X\n");
  s.Format("%d/%d", 123456, 42);
  EXPECT_EQ(s, "123456/42");

  std::string big(1000, 'z');
  s.Format("<%s>", big.c_str());  // longer than any fixed buffer
  // 1000 letters plus the two angle brackets.
  EXPECT_EQ(s.GetLength(), 1002);
  EXPECT_EQ(std::string(s), "<" + big + ">");
  s.AppendFormat("%c%02d", '#', 7);
  EXPECT_EQ(s.Right(3), "#07");
}

TEST(MfcTextTest, ComparisonsAndPieces) {
  CString a("No CAN");
  EXPECT_TRUE(a == "No CAN");
  EXPECT_TRUE(a != "No can");
  EXPECT_EQ(a.CompareNoCase("no can"), 0);
  EXPECT_LT(a.Compare("No CAO"), 0);
  EXPECT_TRUE(CString("a") < CString("b"));
  EXPECT_EQ(a.Left(2), "No");
  EXPECT_EQ(a.Mid(3), "CAN");
  // A count past the end is cut to the three characters left.
  EXPECT_EQ(a.Mid(3, 100), "CAN");
  EXPECT_EQ(a.Left(-1), "");
  EXPECT_EQ(a.Find('C'), 3);
  EXPECT_EQ(a.Find("AN"), 4);
  EXPECT_EQ(a.Find('x'), -1);
  EXPECT_EQ(CString("C:\\Tools\\Morlit.exe").ReverseFind('\\'), 8);
  EXPECT_EQ(CString("a") + "b" + CString("c") + 'd', "abcd");
  EXPECT_EQ(std::strcmp(static_cast<const char*>(a), "No CAN"), 0);
  // The length is 6, so index 6 is the first one out of range. The exception arrives as a pointer,
  // which the handler must release with Delete.
  try {
    (void)a.GetAt(6);
    ADD_FAILURE() << "no exception";
  } catch (CInvalidArgException* e) {
    e->Delete();
  }
}

TEST(MfcTextTest, BufferRoundTrip) {
  CString s("old");
  char* p = s.GetBuffer(32);
  std::strcpy(p, "serial FT12");
  s.ReleaseBuffer();
  EXPECT_EQ(s, "serial FT12");
  EXPECT_EQ(s.GetLength(), 11);
  // Asking for 4 characters must not shorten the 11 already held, since ReleaseBuffer(6) then
  // keeps the first six.
  p = s.GetBuffer(4);
  s.ReleaseBuffer(6);
  EXPECT_EQ(s, "serial");

  CString withNul("ab\0cd", 5);  // keeps its bytes, shows up to the NUL
  EXPECT_EQ(withNul.GetLength(), 5);
  EXPECT_STREQ(withNul.GetString(), "ab");
}

}  // namespace
