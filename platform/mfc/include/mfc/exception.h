// The framework's exceptions. As in the framework, they are thrown by pointer
// (throw new ...) and the catcher calls Delete().
#pragma once

class CException {
 public:
  CException() = default;
  CException(const CException&) = delete;
  CException& operator=(const CException&) = delete;
  virtual ~CException() = default;
  void Delete() { delete this; }
};

// An argument out of the allowed range (an array index, say).
class CInvalidArgException : public CException {};

[[noreturn]] void AfxThrowInvalidArgException();
