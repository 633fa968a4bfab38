/*
 * Implements a string class with int lengths and positions on top of a std::string. Building,
 * assigning and appending treat null text as empty, while bad indexes and negative buffer lengths
 * throw. Formatting goes through FormatV, and the comparison operators all rest on Compare.
 * Callers may also write into the text directly through GetBuffer, and must then call
 * ReleaseBuffer to set the length right.
 */
#include "mfc/text.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mfc/exception.h"

// Thrown as a pointer, so handlers must catch a pointer, and the one that ends the exception
// deletes it.
void AfxThrowInvalidArgException() { throw new CInvalidArgException; }

// Copies exactly `length` bytes, zero bytes included, so the source needs no terminator.
CString::CString(const char* text, int length) {
  if (text != nullptr && length > 0) text_.assign(text, static_cast<std::size_t>(length));
}

CString::CString(char ch, int repeat) {
  if (repeat > 0) text_.assign(static_cast<std::size_t>(repeat), ch);
}

CString& CString::operator=(const char* text) {
  text_ = text != nullptr ? text : "";
  return *this;
}

CString& CString::operator=(char ch) {
  text_.assign(1, ch);
  return *this;
}

char CString::GetAt(int index) const {
  // Valid indexes run from 0 to GetLength() - 1; the position just past the end throws too.
  if (index < 0 || index >= GetLength()) AfxThrowInvalidArgException();
  return text_[static_cast<std::size_t>(index)];
}

void CString::SetAt(int index, char ch) {
  if (index < 0 || index >= GetLength()) AfxThrowInvalidArgException();
  text_[static_cast<std::size_t>(index)] = ch;
}

void CString::FormatV(const char* format, va_list args) {
  // Emptied first, so a null format or a formatting error leaves an empty string.
  text_.clear();
  if (format == nullptr) AfxThrowInvalidArgException();
  va_list copy;
  // vsnprintf uses up its va_list, so the first pass works on a copy and `args` stays fresh for a
  // second one.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  // `n` leaves out the terminator: 255 characters still fit in `small`, while 256 need the second
  // pass with a 257-byte buffer.
  if (static_cast<std::size_t>(n) < sizeof small) {
    text_.assign(small, static_cast<std::size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  text_.assign(big.data(), static_cast<std::size_t>(n));
}

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void CString::AppendFormat(const char* format, ...) {
  // Formatting into a separate string keeps the present text intact, so the arguments may point
  // into it.
  CString tail;
  va_list args;
  va_start(args, format);
  tail.FormatV(format, args);
  va_end(args);
  text_ += tail.text_;
}

CString& CString::operator+=(const CString& other) {
  text_ += other.text_;
  return *this;
}

CString& CString::operator+=(const char* text) {
  if (text != nullptr) text_ += text;
  return *this;
}

CString& CString::operator+=(char ch) {
  text_ += ch;
  return *this;
}

void CString::Append(const char* text, int length) {
  if (text != nullptr && length > 0) text_.append(text, static_cast<std::size_t>(length));
}

int CString::Compare(const char* other) const {
  // The comparison stops at the first zero byte, and null counts as empty text.
  return std::strcmp(text_.c_str(), other != nullptr ? other : "");
}

int CString::CompareNoCase(const char* other) const {
  return strcasecmp(text_.c_str(), other != nullptr ? other : "");
}

// Counts and positions are clamped into range, as the framework does.
CString CString::Left(int count) const {
  count = std::clamp(count, 0, GetLength());
  return CString(text_.substr(0, static_cast<std::size_t>(count)));
}

CString CString::Right(int count) const {
  count = std::clamp(count, 0, GetLength());
  // For "Hello" and a count of 2 the copy starts at 5 - 2 = 3, giving "lo".
  return CString(text_.substr(text_.size() - static_cast<std::size_t>(count)));
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
  first = std::clamp(first, 0, GetLength());
  // `first` is clamped beforehand, so the upper bound here cannot be negative. Mid(3, 10) on
  // "Hello" has its count cut to 2 and gives "lo".
  count = std::clamp(count, 0, GetLength() - first);
  return CString(text_.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count)));
}

int CString::Find(char ch, int start) const {
  if (start < 0 || start >= GetLength()) return -1;
  std::size_t pos = text_.find(ch, static_cast<std::size_t>(start));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::Find(const char* sub, int start) const {
  // Unlike the search for a character, `start` may equal the length; only an empty `sub` is found
  // there.
  if (sub == nullptr || start < 0 || start > GetLength()) return -1;
  std::size_t pos = text_.find(sub, static_cast<std::size_t>(start));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::ReverseFind(char ch) const {
  std::size_t pos = text_.rfind(ch);
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

char* CString::GetBuffer(int minLength) {
  if (minLength < 0) AfxThrowInvalidArgException();
  // Only grows the text, padding it with zero bytes; GetLength() counts these until ReleaseBuffer
  // trims them.
  if (static_cast<std::size_t>(minLength) > text_.size())
    text_.resize(static_cast<std::size_t>(minLength), '\0');
  return text_.data();
}

char* CString::GetBufferSetLength(int length) {
  if (length < 0) AfxThrowInvalidArgException();
  text_.resize(static_cast<std::size_t>(length), '\0');
  return text_.data();
}

void CString::ReleaseBuffer(int newLength) {
  if (newLength < 0) {
    // Without a length the text ends at its first zero byte: after GetBuffer(100) and writing
    // "hello" with its terminator, 5 characters remain.
    text_.resize(std::strlen(text_.c_str()));
  } else {
    // A given length can shorten the text but not extend it.
    text_.resize(std::min(static_cast<std::size_t>(newLength), text_.size()));
  }
}

CString operator+(const CString& a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(const CString& a, const char* b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(const char* a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(const CString& a, char b) {
  CString r(a);
  r += b;
  return r;
}

// Equality follows Compare, so two strings that differ only after a zero byte are equal.
bool operator==(const CString& a, const CString& b) { return a.Compare(b.GetString()) == 0; }
bool operator==(const CString& a, const char* b) { return a.Compare(b) == 0; }
bool operator==(const char* a, const CString& b) { return b.Compare(a) == 0; }
bool operator!=(const CString& a, const CString& b) { return !(a == b); }
bool operator!=(const CString& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const CString& b) { return !(a == b); }
bool operator<(const CString& a, const CString& b) { return a.Compare(b.GetString()) < 0; }
