// The framework's growable arrays. Indices are INT_PTR. As in the framework,
// reading or writing outside [0, GetSize()) throws CInvalidArgException*
// (GetAt, SetAt, operator[], ElementAt, RemoveAt); InsertAt past the end grows
// the array, filling the gap with zero (default) elements; SetAtGrow grows it
// to take the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mfc/exception.h"
#include "mfc/text.h"
#include "win/types.h"

using INT_PTR = std::intptr_t;

template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray {
 public:
  CArray() = default;
  virtual ~CArray() = default;
  CArray(const CArray&) = delete;
  CArray& operator=(const CArray&) = delete;

  INT_PTR GetSize() const { return static_cast<INT_PTR>(data_.size()); }
  INT_PTR GetCount() const { return GetSize(); }
  bool IsEmpty() const { return data_.empty(); }
  INT_PTR GetUpperBound() const { return GetSize() - 1; }

  // New elements are value-initialised (zero for numbers and pointers).
  // growBy is accepted for compatibility; storage grows as the vector does.
  void SetSize(INT_PTR newSize, INT_PTR growBy = -1) {
    (void)growBy;
    if (newSize < 0) AfxThrowInvalidArgException();
    data_.resize(static_cast<std::size_t>(newSize));
  }
  void FreeExtra() { data_.shrink_to_fit(); }
  void RemoveAll() {
    data_.clear();
    data_.shrink_to_fit();
  }

  const TYPE& GetAt(INT_PTR index) const { return data_[Checked(index)]; }
  void SetAt(INT_PTR index, ARG_TYPE element) { data_[Checked(index)] = element; }
  TYPE& ElementAt(INT_PTR index) { return data_[Checked(index)]; }
  const TYPE& operator[](INT_PTR index) const { return GetAt(index); }
  TYPE& operator[](INT_PTR index) { return ElementAt(index); }

  const TYPE* GetData() const { return data_.empty() ? nullptr : data_.data(); }
  TYPE* GetData() { return data_.empty() ? nullptr : data_.data(); }

  void SetAtGrow(INT_PTR index, ARG_TYPE element) {
    if (index < 0) AfxThrowInvalidArgException();
    if (index >= GetSize()) SetSize(index + 1);
    data_[static_cast<std::size_t>(index)] = element;
  }
  // Returns the index of the new element.
  INT_PTR Add(ARG_TYPE element) {
    data_.push_back(element);
    return GetSize() - 1;
  }
  void InsertAt(INT_PTR index, ARG_TYPE element, INT_PTR count = 1) {
    if (index < 0 || count <= 0) AfxThrowInvalidArgException();
    TYPE copy = element;  // element may refer into this array
    if (index >= GetSize()) {
      SetSize(index + count);
      for (INT_PTR i = index; i < index + count; ++i) data_[static_cast<std::size_t>(i)] = copy;
      return;
    }
    data_.insert(data_.begin() + index, static_cast<std::size_t>(count), copy);
  }
  void RemoveAt(INT_PTR index, INT_PTR count = 1) {
    if (index < 0 || count < 0 || count > GetSize() - index) AfxThrowInvalidArgException();
    data_.erase(data_.begin() + index, data_.begin() + index + count);
  }

 private:
  std::size_t Checked(INT_PTR index) const {
    if (index < 0 || index >= GetSize()) AfxThrowInvalidArgException();
    return static_cast<std::size_t>(index);
  }

  std::vector<TYPE> data_;
};

class CByteArray : public CArray<BYTE, BYTE> {};
class CWordArray : public CArray<WORD, WORD> {};
class CPtrArray : public CArray<void*, void*> {};
class CStringArray : public CArray<CString, const CString&> {};
