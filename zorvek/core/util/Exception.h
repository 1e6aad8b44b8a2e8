#ifndef ZORVEK_CORE_UTIL_EXCEPTION_H
#define ZORVEK_CORE_UTIL_EXCEPTION_H

#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace zorvek {
namespace core {

// Root of the libraries' exceptions: one fixed message. Thrown by value, caught by reference.
class Exception : public std::exception {
public:
  // Keeps the message and writes "Exception Msg: <message>" and std::endl to std::cerr.
  explicit Exception(std::string message) : mMessage(std::move(message)) {
    std::cerr << "Exception Msg: " << mMessage << std::endl;
  }

  virtual ~Exception() {}

  // The message; valid while the exception lives.
  const char* what() const noexcept override { return mMessage.c_str(); }

  virtual const std::string& whatString() const { return mMessage; }

protected:
  enum Silent { silent };
  // Keeps the message and writes nothing.
  Exception(std::string message, Silent) : mMessage(std::move(message)) {}

private:
  std::string mMessage;
};

}  // namespace core
}  // namespace zorvek

#endif
