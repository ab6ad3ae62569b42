// CGuard - no exception crosses into the host; a failure leaves its text for
// smtpserver_last_error on the calling thread. An entry point on an instance runs through
// WithControl, which finds the instance and checks the thread first.
#include "SMTPServer/control/CGuard.h"

#include <new>
#include <stdexcept>
#include <string>

#include "SMTPServer/control/CControl.h"

namespace smtp::capi {
namespace {
thread_local std::string lastError;

// The instance behind a handle, checked to be called on its own thread.
Status Reach(smtpserver_control* control, const char* what, ControlObject*& object) {
  if (!control || !control->object)
    return Fail(status::NullPointer, std::string(what) + ": no control");
  ErrorInfo error;
  Status s = control->object->CheckThread(error);
  if (!status::Succeeded(s)) return Fail(s, what, error);
  object = control->object.get();
  return status::Ok;
}

}  // namespace

Status Fail(Status s, std::string text) {
  lastError = std::move(text);
  return s;
}

Status Guard(const char* what, const std::function<Status()>& body) noexcept {
  try {
    return body();
  } catch (const SMTPError& e) {
    return Fail(StatusOf(e), std::string(what) + ": " + e.what());
  } catch (const std::bad_alloc&) {
    return Fail(status::OutOfMemory, std::string(what) + ": out of memory");
  } catch (const std::exception& e) {
    return Fail(status::Failed, std::string(what) + ": " + e.what());
  } catch (...) {
    return Fail(status::Failed, std::string(what) + ": unknown failure");
  }
}

Status Fail(Status s, const char* what, const ErrorInfo& error) {
  return Fail(s, std::string(what) + ": " + error.Description);
}

Status WithControl(smtpserver_control* control, const char* what,
                   const std::function<Status(ControlObject&)>& body) noexcept {
  return Guard(what, [&] {
    ControlObject* object = nullptr;
    Status s = Reach(control, what, object);
    if (!status::Succeeded(s)) return s;
    return body(*object);
  });
}

}  // namespace smtp::capi

namespace status = smtp::status;

// The C header's numbers are the component's own.
static_assert(SMTPSERVER_OK == status::Ok && SMTPSERVER_FALSE == status::False);
static_assert(SMTPSERVER_E_NOINTERFACE == status::NoInterface);
static_assert(SMTPSERVER_E_POINTER == status::NullPointer);
static_assert(SMTPSERVER_E_FAIL == status::Failed);
static_assert(SMTPSERVER_E_OUTOFMEMORY == status::OutOfMemory);
static_assert(SMTPSERVER_E_INVALIDARG == status::InvalidArgument);
static_assert(SMTPSERVER_E_WRONG_THREAD == status::WrongThread);
static_assert(SMTPSERVER_E_MEMBERNOTFOUND == status::MemberNotFound);
static_assert(SMTPSERVER_E_TYPEMISMATCH == status::TypeMismatch);
static_assert(SMTPSERVER_E_UNKNOWNNAME == status::UnknownName);
static_assert(SMTPSERVER_E_EXCEPTION == status::Exception);
static_assert(SMTPSERVER_E_OVERFLOW == status::Overflow);
static_assert(SMTPSERVER_E_BADPARAMCOUNT == status::BadParamCount);
static_assert(SMTPSERVER_E_NOAGGREGATION == status::NoAggregation);
static_assert(SMTPSERVER_E_CLASSNOTAVAILABLE == status::ClassNotAvailable);

extern "C" const char* smtpserver_last_error(void) {
  return smtp::capi::lastError.c_str();
}
