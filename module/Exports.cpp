// Exports - the shared library's own part: the module it installs when loaded, on the real
// platform, and self-registration with the library's path.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/control/ControlModule.h"
#include "SMTPServer/control/ControlObject.h"
#include "SMTPServer/control/Registration.h"
#include "SMTPServer/control/SMTPServerC.h"
#include "module/JsonRegistry.h"
#include "module/RealHostPlatform.h"
#include "os/JsonFilePropBag.h"

namespace smtp {
namespace {

// Installed for as long as the library is loaded. If a host unloads it with objects still alive
// (against DllCanUnloadNow), the module is left behind rather than pulled from under them.
struct LoadedModule {
  ControlModule* module = new ControlModule(&MakeRealHostPlatform);
  LoadedModule() { ControlModule::Install(module); }
  ~LoadedModule() {
    ControlModule::Install(nullptr);
    if (module->LiveObjects() == 0) delete module;
  }
} loaded;

// The path this library was loaded from, as registration records it.
std::string ModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 || !info.dli_fname) {
    throw SMTPError(ErrorNumber::FileError, "the module cannot find its own path");
  }
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

}  // namespace
}  // namespace smtp

extern "C" {

smtpserver_status DllRegisterServer(void) {
  return smtp::capi::Guard("DllRegisterServer", [] {
    try {
      smtp::JsonRegistry registry(smtp::JsonRegistry::DefaultFile());
      smtp::RegisterServer(registry, smtp::ModulePath());
      registry.Save();
      return smtp::status::Ok;
    } catch (const smtp::SMTPError& e) {
      return smtp::capi::Fail(smtp::status::RegisterClassFailed,
                              std::string("DllRegisterServer: ") + e.what());
    }
  });
}

smtpserver_status DllUnregisterServer(void) {
  return smtp::capi::Guard("DllUnregisterServer", [] {
    try {
      smtp::JsonRegistry registry(smtp::JsonRegistry::DefaultFile());
      smtp::UnregisterServer(registry);
      registry.Save();
      return smtp::status::Ok;
    } catch (const smtp::SMTPError& e) {
      return smtp::capi::Fail(smtp::status::RegisterClassFailed,
                              std::string("DllUnregisterServer: ") + e.what());
    }
  });
}

smtpserver_status smtpserver_load_properties(smtpserver_control* control, const char* file) {
  return smtp::capi::WithControl(control, "ReadProperties", [&](smtp::ControlObject& object) {
    if (!file) return smtp::capi::Fail(smtp::status::NullPointer, "ReadProperties: no file");
    smtp::JsonFilePropBag bag(file);
    if (bag.FileExisted()) {
      object.Server().UserControl_ReadProperties(bag);
    } else {
      object.Server().UserControl_InitProperties();
    }
    return smtp::status::Ok;
  });
}

smtpserver_status smtpserver_save_properties(smtpserver_control* control, const char* file) {
  return smtp::capi::WithControl(control, "WriteProperties", [&](smtp::ControlObject& object) {
    if (!file) return smtp::capi::Fail(smtp::status::NullPointer, "WriteProperties: no file");
    smtp::JsonFilePropBag bag(file);
    object.Server().UserControl_WriteProperties(bag);
    bag.Save();
    return smtp::status::Ok;
  });
}

}  // extern "C"
