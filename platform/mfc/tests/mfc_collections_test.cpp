/*
 * Checks the framework's array classes for words, bytes, pointers and strings by changing small
 * arrays and comparing what they hold afterwards. Contents copies a numeric array into a vector of
 * long, so one comparison covers both size and order. ThrowsInvalidArg turns a thrown
 * invalid-argument exception into a bool, which lets a table of bad calls share one loop. The
 * tests build their own arrays and share no state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mfc/collections.h"

namespace {

// True when the call throws the framework's invalid-argument exception.
bool ThrowsInvalidArg(const std::function<void()>& call) {
  try {
    call();
  } catch (CInvalidArgException* e) {
    // The exception arrives by pointer and has to be released with Delete. Another exception type
    // would pass through.
    e->Delete();
    return true;
  }
  return false;
}

template <class Array>
std::vector<long> Contents(const Array& a) {
  std::vector<long> out;
  for (INT_PTR i = 0; i < a.GetSize(); ++i) out.push_back(static_cast<long>(a[i]));
  return out;
}

TEST(MfcCollectionsTest, AddInsertRemoveKeepOrder) {
  CWordArray keys;
  EXPECT_EQ(keys.Add(0x408), 0);
  EXPECT_EQ(keys.Add(0x410), 1);
  EXPECT_EQ(keys.Add(0x408), 2);  // duplicates are kept
  keys.InsertAt(1, 0x7F8);
  EXPECT_EQ(Contents(keys), (std::vector<long>{0x408, 0x7F8, 0x410, 0x408}));
  keys.InsertAt(0, 5, 2);
  EXPECT_EQ(Contents(keys), (std::vector<long>{5, 5, 0x408, 0x7F8, 0x410, 0x408}));
  keys.RemoveAt(0, 2);
  // After the first removal index 1 holds 0x7F8, so this takes out the value inserted earlier.
  keys.RemoveAt(1);
  EXPECT_EQ(Contents(keys), (std::vector<long>{0x408, 0x410, 0x408}));
  keys.RemoveAt(2);
  keys.FreeExtra();
  EXPECT_EQ(keys.GetSize(), 2);
  EXPECT_EQ(keys.GetUpperBound(), 1);
  keys.RemoveAll();
  EXPECT_TRUE(keys.IsEmpty());
  EXPECT_EQ(keys.GetData(), nullptr);
}

TEST(MfcCollectionsTest, OutOfRangeAccessThrows) {
  CByteArray ids;
  ids.Add(0x81);
  ids.Add(0x82);
  // With two elements, RemoveAt(1, 2) starts on a valid index but would reach index 2, so the
  // count matters as well as the start.
  const std::vector<std::pair<const char*, std::function<void()>>> bad = {
      {"GetAt(-1)", [&] { (void)ids.GetAt(-1); }},
      {"GetAt(size)", [&] { (void)ids.GetAt(2); }},
      {"operator[](size)", [&] { (void)ids[2]; }},
      {"SetAt(size)", [&] { ids.SetAt(2, 1); }},
      {"ElementAt(-1)", [&] { (void)ids.ElementAt(-1); }},
      {"RemoveAt(size)", [&] { ids.RemoveAt(2); }},
      {"RemoveAt(1, 2)", [&] { ids.RemoveAt(1, 2); }},
      {"RemoveAt(-1)", [&] { ids.RemoveAt(-1); }},
      {"InsertAt(-1)", [&] { ids.InsertAt(-1, 0); }},
      {"SetSize(-1)", [&] { ids.SetSize(-1); }},
  };
  for (const auto& [what, call] : bad) EXPECT_TRUE(ThrowsInvalidArg(call)) << what;
  EXPECT_EQ(Contents(ids), (std::vector<long>{0x81, 0x82}));  // nothing changed
  // An empty range at the end is accepted, although removing one element there is not.
  EXPECT_FALSE(ThrowsInvalidArg([&] { ids.RemoveAt(2, 0); }));
}

TEST(MfcCollectionsTest, GrowingFillsWithZero) {
  CByteArray bytes;
  bytes.SetSize(3);
  EXPECT_EQ(Contents(bytes), (std::vector<long>{0, 0, 0}));
  bytes[1] = 7;
  bytes.SetSize(2);
  EXPECT_EQ(Contents(bytes), (std::vector<long>{0, 7}));
  bytes.InsertAt(4, 9, 2);  // past the end: the gap is zero
  EXPECT_EQ(Contents(bytes), (std::vector<long>{0, 7, 0, 0, 9, 9}));
  // Size 6 grows to 8: index 6 becomes zero and index 7 gets the value.
  bytes.SetAtGrow(7, 1);
  EXPECT_EQ(Contents(bytes), (std::vector<long>{0, 7, 0, 0, 9, 9, 0, 1}));

  CPtrArray pointers;
  pointers.SetSize(2);
  EXPECT_EQ(pointers[0], nullptr);
  int x = 0;
  pointers.SetAt(1, &x);
  EXPECT_EQ(pointers.GetAt(1), &x);
}

TEST(MfcCollectionsTest, StringArrayHoldsCopies) {
  CStringArray names;
  char buffer[16] = "SENSOR-1";
  names.Add(buffer);
  names.Add(CString("SENSOR-2"));
  buffer[7] = '9';
  EXPECT_EQ(names[0], "SENSOR-1");
  // The argument may refer to storage that the insertion moves, yet its text must arrive intact.
  names.InsertAt(0, names[1]);  // an element of the array itself
  EXPECT_EQ(names.GetSize(), 3);
  EXPECT_EQ(names[0], "SENSOR-2");
  names.SetAt(2, "x");
  EXPECT_EQ(names.GetAt(2), "x");
  names.SetSize(4);
  EXPECT_TRUE(names[3].IsEmpty());
}

}  // namespace
