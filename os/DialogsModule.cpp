// DialogsModule - FltkDialogs::Get: finds the dialogs module, loads it once, and asks it.
//
// Looked for beside the program or library that holds this code (as installed: the program in
// the binary directory, the control module in the library directory), then where it was
// installed, then where it was built.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "os/FltkDialogs.h"

namespace smtp::os {
namespace {

const char anchor = 0;  // an object of this binary, for finding where the binary is

std::string DirectoryOfThisBinary() {
  Dl_info info{};
  if (dladdr(&anchor, &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void* LoadModule() {
  const std::string name = SMTPSERVER_DIALOGS_NAME;
  const std::string here = DirectoryOfThisBinary();
  const std::string candidates[] = {
      here + SMTPSERVER_DIALOGS_FROM_BIN "/" + name,
      here + SMTPSERVER_DIALOGS_FROM_LIB "/" + name,
      SMTPSERVER_DIALOGS_INSTALLED "/" + name,
      SMTPSERVER_DIALOGS_BUILT,
  };
  for (const std::string& path : candidates) {
    // Never closed: the toolkit's windows and global state stay to the end of the process.
    if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  }
  return nullptr;
}

}  // namespace

FltkDialogs* FltkDialogs::Get() {
  // Without a display to open there is nothing to load the toolkit for.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  static void* const module = LoadModule();
  if (!module) return nullptr;
  auto* open = reinterpret_cast<decltype(&smtpserver_open_dialogs)>(
      dlsym(module, "smtpserver_open_dialogs"));
  return open ? open() : nullptr;
}

}  // namespace smtp::os
