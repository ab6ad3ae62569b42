// CFactory - the module's class object, its factory and the instances it makes and releases,
// with what identifies the module: its GUIDs and its version.
#include <cstring>
#include <memory>
#include <string>

#include "SMTPServer/control/CControl.h"
#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/control/CValues.h"
#include "SMTPServer/control/ClassFactory.h"
#include "SMTPServer/control/VersionInfo.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp::capi {

ControlModule& LoadedModule() {
  ControlModule* module = ControlModule::Current();
  if (!module) throw SMTPError(ErrorNumber::InvalidArgument, "the module is not loaded");
  return *module;
}

}  // namespace smtp::capi

using smtp::ErrorInfo;
using smtp::Status;
using smtp::capi::Fail;
using smtp::capi::FromC;
using smtp::capi::Guard;
using smtp::capi::LoadedModule;
using smtp::capi::ToC;
using smtp::capi::WithControl;
namespace status = smtp::status;

namespace {

smtp::ClassFactory* FactoryOf(smtpserver_factory* factory) {
  return reinterpret_cast<smtp::ClassFactory*>(factory);
}

}  // namespace

extern "C" {

smtpserver_status DllGetClassObject(const smtpserver_guid* clsid, const smtpserver_guid* iid,
                                    void** factory) {
  return Guard("DllGetClassObject", [&] {
    if (!clsid || !iid || !factory)
      return Fail(status::NullPointer, "DllGetClassObject: null argument");
    const smtp::Guid classId = FromC(*clsid), interface = FromC(*iid);
    smtp::ClassFactory* made = nullptr;
    Status s = LoadedModule().GetClassObject(classId, interface, &made);
    *factory = made;
    if (s == status::ClassNotAvailable) {
      return Fail(s, "DllGetClassObject: the module serves only " + smtp::ClassId.ToString() +
                         ", not " + classId.ToString());
    }
    if (s == status::NoInterface) {
      return Fail(s, "DllGetClassObject: the factory has no interface " + interface.ToString());
    }
    return s;
  });
}

smtpserver_status DllCanUnloadNow(void) {
  return Guard("DllCanUnloadNow", [] { return LoadedModule().CanUnloadNow(); });
}

smtpserver_status smtpserver_factory_create_instance(smtpserver_factory* factory, void* outer,
                                                     smtpserver_control** control) {
  return Guard("CreateInstance", [&] {
    if (!factory || !control) return Fail(status::NullPointer, "CreateInstance: null argument");
    *control = nullptr;
    auto handle = std::make_unique<smtpserver_control>();
    ErrorInfo error;
    Status s = FactoryOf(factory)->CreateInstance(outer, handle->object, error);
    if (!status::Succeeded(s)) return Fail(s, "CreateInstance", error);
    *control = handle.release();
    return s;
  });
}

smtpserver_status smtpserver_factory_lock_server(smtpserver_factory* factory, int32_t lock) {
  return Guard("LockServer", [&] {
    if (!factory) return Fail(status::NullPointer, "LockServer: no factory");
    return FactoryOf(factory)->LockServer(lock != 0);
  });
}

smtpserver_status smtpserver_factory_release(smtpserver_factory* factory) {
  return Guard("Release", [&] {
    if (!factory) return Fail(status::NullPointer, "Release: no factory");
    FactoryOf(factory)->Release();
    return status::Ok;
  });
}

smtpserver_status smtpserver_release(smtpserver_control* control) {
  return WithControl(control, "Release", [&](smtp::ControlObject& object) {
    if (object.raising > 0) {
      return Fail(status::Failed,
                  "Release: a control cannot be released inside one of its own events");
    }
    delete control;
    return status::Ok;
  });
}

smtpserver_status smtpserver_guid_parse(const char* text, smtpserver_guid* guid) {
  return Guard("guid_parse", [&] {
    if (!text || !guid) return Fail(status::NullPointer, "guid_parse: null argument");
    auto parsed = smtp::Guid::Parse(text);
    if (!parsed)
      return Fail(status::InvalidArgument, std::string("guid_parse: not a GUID: ") + text);
    ToC(*parsed, *guid);
    return status::Ok;
  });
}

const smtpserver_version_info* smtpserver_version(void) {
  namespace v = smtp::version;
  static const smtpserver_version_info info = {
      v::FileVersion.data(),
      v::ProductVersion.data(),
      {v::Numbers[0], v::Numbers[1], v::Numbers[2], v::Numbers[3]},
      {v::Numbers[0], v::Numbers[1], v::Numbers[2], v::Numbers[3]},
      v::LanguageBlock.data(),
      v::FileDescription.data(),
      v::ProductName.data(),
      v::CompanyName.data(),
      v::LegalCopyright.data(),
      v::Comments.data(),
      v::SelfRegister.data(),
  };
  return &info;
}

}  // extern "C"
