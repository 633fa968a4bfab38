// CString: the framework's byte string. It may hold NUL bytes; the conversion
// to const char* shows it up to the first one. Pass a CString to Format's
// variadic arguments as GetString() (or a cast to LPCTSTR), not by value.
#pragma once

#include <cstdarg>
#include <string>

#include "win/types.h"

using LPCTSTR = const char*;
using LPTSTR = char*;

class CString {
 public:
  CString() = default;
  CString(const char* text)
      : text_(text != nullptr ? text : "") {}  // NOLINT: implicit as in the framework
  CString(const char* text, int length);
  CString(char ch, int repeat = 1);
  CString(const std::string& text) : text_(text) {}  // NOLINT

  CString& operator=(const char* text);
  CString& operator=(char ch);

  int GetLength() const { return static_cast<int>(text_.size()); }
  bool IsEmpty() const { return text_.empty(); }
  void Empty() { text_.clear(); }

  // Index out of range throws CInvalidArgException*.
  char GetAt(int index) const;
  void SetAt(int index, char ch);
  char operator[](int index) const { return GetAt(index); }

  const char* GetString() const { return text_.c_str(); }
  operator const char*() const { return text_.c_str(); }  // NOLINT: LPCTSTR conversion
  const std::string& str() const { return text_; }

  // printf formatting; replaces the contents.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  CString& operator+=(const CString& other);
  CString& operator+=(const char* text);
  CString& operator+=(char ch);
  void Append(const char* text, int length);

  // Byte comparisons as strcmp / _stricmp: <0, 0, >0.
  int Compare(const char* other) const;
  int CompareNoCase(const char* other) const;

  CString Left(int count) const;
  CString Right(int count) const;
  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  // Index of the first occurrence at or after start, -1 when none.
  int Find(char ch, int start = 0) const;
  int Find(const char* sub, int start = 0) const;
  int ReverseFind(char ch) const;

  // A writable buffer of at least minLength characters plus a terminator;
  // ReleaseBuffer(-1) then takes the length up to the first NUL.
  char* GetBuffer(int minLength);
  char* GetBuffer() { return GetBuffer(GetLength()); }
  char* GetBufferSetLength(int length);
  void ReleaseBuffer(int newLength = -1);

 private:
  std::string text_;
};

CString operator+(const CString& a, const CString& b);
CString operator+(const CString& a, const char* b);
CString operator+(const char* a, const CString& b);
CString operator+(const CString& a, char b);

bool operator==(const CString& a, const CString& b);
bool operator==(const CString& a, const char* b);
bool operator==(const char* a, const CString& b);
bool operator!=(const CString& a, const CString& b);
bool operator!=(const CString& a, const char* b);
bool operator!=(const char* a, const CString& b);
bool operator<(const CString& a, const CString& b);
