// SMTPError - the one error the component raises: a number and a description.
//
// Every routine runs to its end or fails; a failure unwinds to whoever called the routine
// (the host for a method or property, the message loop for an event handler).
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace smtp {

// Error numbers, in the automation tradition where one exists.
enum class ErrorNumber : int32_t {
  Overflow = 6,             // 16-bit arithmetic left its range
  SubscriptOutOfRange = 9,  // an index outside a table
  TypeMismatch = 13,        // a value that cannot be coerced to the type asked for
  InvalidArgument = 5,      // a value the operation cannot use
  FileError = 75,           // the file system refused an operation
  InvalidFileFormat = 321,  // a file whose content is not in the form expected
  SocketError = 40006,      // a socket operation failed
  WrongThread = 40020,      // a call from a thread that does not own the instance
};

class SMTPError : public std::runtime_error {
 public:
  // description says what failed and why.
  SMTPError(ErrorNumber number, const std::string& description)
      : std::runtime_error(description), number_(number) {}

  // Which kind of failure it is.
  ErrorNumber Number() const noexcept { return number_; }
  // What failed and why, for people.
  const char* Description() const noexcept { return what(); }

 private:
  ErrorNumber number_;
};

// What a caught failure says: its description, or that it carried none.
inline std::string DescribeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace smtp
