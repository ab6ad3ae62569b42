// Registration - the class as a control, its programmatic id, its interfaces and its library.
#include "SMTPServer/control/Registration.h"

#include "SMTPServer/control/TypeLibrary.h"

namespace smtp {

// Builds one flat list of registry values from the type library's constants and the module's path;
// registering writes that list and unregistering walks it again to delete the same keys and names.
// The list covers the programmatic id, the class, the library under its version, and two
// interfaces. Nothing is kept between calls, so a value added here is both written and taken away
// without further change.
std::vector<RegistryValue> RegistrationValues(const std::string& modulePath) {
  const TypeLibrary& lib = QuennickLibrary();
  const std::string classKey = "CLSID/" + ClassId.ToString();
  const std::string libId = LibraryId.ToString();
  const std::string version =
      std::to_string(lib.MajorVersion) + "." + std::to_string(lib.MinorVersion);
  const std::string libKey = "TypeLib/" + libId + "/" + version;
  const std::string description = "SMTPServer Control";
  // Keeps the final slash: "/opt/smtp/control.so" gives "/opt/smtp/". Without a slash, npos + 1
  // wraps to 0 and the directory is empty, as it is when unregistering.
  std::string moduleDir = modulePath.substr(0, modulePath.find_last_of('/') + 1);

  std::vector<RegistryValue> values = {
      {ProgId, "", description},
      {std::string(ProgId) + "/CLSID", "", ClassId.ToString()},
      {classKey, "", description},
      {classKey + "/ProgID", "", ProgId},
      {classKey + "/InprocServer32", "", modulePath},
      {classKey + "/InprocServer32", "ThreadingModel", "Apartment"},
      {classKey + "/TypeLib", "", libId},
      {classKey + "/Version", "", version},
      {classKey + "/Control", "", ""},
      {classKey + "/MiscStatus", "", "0"},
      {classKey + "/MiscStatus/1", "", std::to_string(MiscStatus)},
      {classKey + "/ToolboxBitmap32", "", modulePath + ", " + std::to_string(ToolboxBitmapId)},
      {libKey, "", std::string(lib.HelpString)},
      {libKey + "/FLAGS", "", std::to_string(lib.Flags)},
      {libKey + "/0/module", "", modulePath},
      {libKey + "/HELPDIR", "", moduleDir},
  };
  // Both interfaces point back to the library by id and version, so these must match the parts of
  // libKey.
  for (const TypeInfo* type : {&ServerInterface(), &ServerEvents()}) {
    const std::string key = "Interface/" + type->Id.ToString();
    values.push_back({key, "", std::string(type->Name)});
    values.push_back({key + "/TypeLib", "", libId});
    values.push_back({key + "/TypeLib", "Version", version});
  }
  return values;
}

void RegisterServer(Registry& registry, const std::string& modulePath) {
  for (const auto& v : RegistrationValues(modulePath)) registry.SetValue(v.key, v.name, v.value);
}

void UnregisterServer(Registry& registry) {
  // The keys and names do not depend on the module's path, only the values do.
  for (const auto& v : RegistrationValues("")) registry.DeleteValue(v.key, v.name);
}

}  // namespace smtp
