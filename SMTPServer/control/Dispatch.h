// Dispatch - the component's default interface as hosts call it: by dispatch id with Variant
// arguments, or directly, each call returning a status.
//
// Through dispatch, arguments are coerced to the member's type as automation does, before the
// member runs: a value that cannot be coerced leaves the component untouched. A failing call
// leaves its reason in LastError().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "SMTPServer/control/SMTPServer.h"
#include "SMTPServer/control/TypeLibrary.h"
#include "SMTPServer/types/Status.h"
#include "SMTPServer/types/Variant.h"

namespace smtp {

class SMTPServerDispatch {
 public:
  explicit SMTPServerDispatch(SMTPServer& server) : server_(server) {}

  // The dispatch id of a member, its name compared without regard to case.
  Status GetIDsOfNames(std::string_view name, DispId& id);
  // kind: InvokeKind values, combined; a get may be asked as Method|PropertyGet. A put takes
  // the new value as its one argument. result may be null; it is Empty after a method or put.
  Status Invoke(DispId id, uint16_t kind, std::span<const Variant> args, Variant* result);
  Status Invoke(DispId id, InvokeKind kind, std::span<const Variant> args, Variant* result) {
    return Invoke(id, static_cast<uint16_t>(kind), args, result);
  }

  // The direct face: the value of a get through the out-parameter.
  Status ServerListen();
  Status ServerClose();
  Status ShowAbout();
  Status get_ServerPort(int16_t* value);
  Status put_ServerPort(int16_t value);
  Status get_Timeout(int16_t* value);
  Status put_Timeout(int16_t value);
  Status get_IncommingPath(std::string* value);
  Status put_IncommingPath(const std::string& value);
  Status get_MaxConnection(int16_t* value);
  Status put_MaxConnection(int16_t value);
  Status get_SaveMessage(VBool* value);
  Status put_SaveMessage(VBool value);
  Status get_LocalIP(std::string* value);
  Status put_LocalIP(const std::string& value);

  // Why the last failing call failed; cleared by no call.
  const ErrorInfo& LastError() const { return lastError_; }
  SMTPServer& Server() { return server_; }

 private:
  Status Fail(Status status, int32_t number, std::string description);
  template <typename Call>
  Status Direct(Call&& call);
  Status CallMember(const Member& member, std::span<const Variant> args, Variant* result);

  SMTPServer& server_;
  ErrorInfo lastError_;
};

}  // namespace smtp
