// Status - the result codes of the control layer's calls, and the error that goes with a failure.
//
// A status is a 32-bit code: 0 success, 1 success with "no", negative a failure. The numbers are
// the ones hosts of such controls already know, so a host can test them by value.
#pragma once

#include <cstdint>
#include <string>

#include "SMTPServer/types/SMTPError.h"

namespace smtp {

using Status = int32_t;

namespace status {

inline constexpr Status Ok = 0;
inline constexpr Status False = 1;  // success, answer "no" (e.g. the module cannot unload yet)

inline constexpr Status NotImplemented = static_cast<Status>(0x80004001u);
inline constexpr Status NoInterface = static_cast<Status>(0x80004002u);
inline constexpr Status NullPointer = static_cast<Status>(0x80004003u);
inline constexpr Status Failed = static_cast<Status>(0x80004005u);
inline constexpr Status OutOfMemory = static_cast<Status>(0x8007000Eu);
inline constexpr Status InvalidArgument = static_cast<Status>(0x80070057u);
inline constexpr Status WrongThread = static_cast<Status>(0x8001010Eu);

// Dispatch failures.
inline constexpr Status MemberNotFound = static_cast<Status>(0x80020003u);
inline constexpr Status TypeMismatch = static_cast<Status>(0x80020005u);
inline constexpr Status UnknownName = static_cast<Status>(0x80020006u);
inline constexpr Status Exception = static_cast<Status>(0x80020009u);  // see the ErrorInfo
inline constexpr Status Overflow = static_cast<Status>(0x8002000Au);
inline constexpr Status BadParamCount = static_cast<Status>(0x8002000Eu);

// Class factory and registration failures.
inline constexpr Status NoAggregation = static_cast<Status>(0x80040110u);
inline constexpr Status ClassNotAvailable = static_cast<Status>(0x80040111u);
inline constexpr Status RegisterTypeLibFailed = static_cast<Status>(0x80040200u);
inline constexpr Status RegisterClassFailed = static_cast<Status>(0x80040201u);

// A component error called directly: the error number in the low 16 bits.
inline constexpr Status ComponentErrorBase = static_cast<Status>(0x800A0000u);

constexpr bool Succeeded(Status s) {
  return s >= 0;
}

}  // namespace status

// What went wrong with the last failing call: the component's error number (0 when the failure
// is the layer's own) and a description that says what failed and why.
struct ErrorInfo {
  int32_t Number = 0;
  std::string Description;
};

// The status of a component error called directly (not through dispatch).
inline Status StatusOf(const SMTPError& error) {
  if (error.Number() == ErrorNumber::WrongThread) return status::WrongThread;
  return status::ComponentErrorBase | (static_cast<int32_t>(error.Number()) & 0xFFFF);
}

}  // namespace smtp
