/*
 * Registers the control into an in-memory registry and checks the entries, then checks that
 * unregistering undoes them. One test reads back chosen values after a single registration. The
 * other takes a snapshot while only foreign entries exist, registers twice, unregisters twice and
 * compares the whole map with the snapshot each time, so a leftover key fails it as surely as a
 * lost foreign one.
 */
#include "SMTPServer/control/Registration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "SMTPServer/control/TypeLibrary.h"

namespace smtp {
namespace {

// Keys to named values, in memory.
struct MemoryRegistry : Registry {
  void SetValue(const std::string& key, const std::string& name,
                const std::string& value) override {
    keys[key][name] = value;
  }
  void DeleteValue(const std::string& key, const std::string& name) override {
    auto it = keys.find(key);
    if (it == keys.end()) return;
    it->second.erase(name);
    // A key goes together with its last value. Were the empty inner map left behind, a fully
    // undone registration would still differ from the snapshot it is compared with.
    if (it->second.empty()) keys.erase(it);
  }
  // An empty name reads the key's default value. An absent key or value gives "<missing>", which
  // keeps it apart from one that is present but empty, as the Control key's is.
  std::string Get(const std::string& key, const std::string& name = "") const {
    auto it = keys.find(key);
    if (it == keys.end() || !it->second.contains(name)) return "<missing>";
    return it->second.at(name);
  }
  std::map<std::string, std::map<std::string, std::string>> keys;
};

const std::string kModule = "/opt/smtpserver/lib/libsmtpserver.so";

TEST(RegistrationTest, RecordsTheClassAsAnApartmentThreadedControl) {
  MemoryRegistry registry;
  RegisterServer(registry, kModule);
  const std::string classKey = "CLSID/{940B161C-6B9D-453D-9FE8-063865BB7F03}";
  const std::string libKey = "TypeLib/{6C621294-B635-4526-9BC0-08A21983DCD7}/1.0";
  const std::pair<std::string, std::string> expected[] = {
      {"Quennick.SMTPServer/CLSID", "{940B161C-6B9D-453D-9FE8-063865BB7F03}"},
      {classKey + "/ProgID", "Quennick.SMTPServer"},
      {classKey + "/InprocServer32", kModule},
      {classKey + "/TypeLib", "{6C621294-B635-4526-9BC0-08A21983DCD7}"},
      {classKey + "/Control", ""},
      {classKey + "/MiscStatus/1", "148881"},  // 0x24591
      {classKey + "/ToolboxBitmap32", kModule + ", 30000"},
      {libKey, "Zarvel SMTP Server OCX"},
      {libKey + "/FLAGS", "2"},
      {libKey + "/0/module", kModule},
      {"Interface/{827CB247-DFC4-4636-BDED-8A739192160E}", "_SMTPServer"},
      {"Interface/{138BD95C-3536-4F18-8041-BA08B13EB227}", "__SMTPServer"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(registry.Get(key), value) << key;
  EXPECT_EQ(registry.Get(classKey + "/InprocServer32", "ThreadingModel"), "Apartment");
}

// Unregistering takes away what registering wrote and nothing else, also where another module's
// entries sit beside ours.
TEST(RegistrationTest, RegisterThenUnregisterLeavesTheRegistryAsItWas) {
  MemoryRegistry registry;
  registry.SetValue("Other.Control/CLSID", "", "{11111111-2222-3333-4444-555555555555}");
  registry.SetValue("CLSID/{11111111-2222-3333-4444-555555555555}/InprocServer32", "",
                    "/usr/lib/libother.so");
  // Shares the library id with our own 1.0 entry, so removing everything below the id instead of
  // below the version would fail here.
  registry.SetValue("TypeLib/{6C621294-B635-4526-9BC0-08A21983DCD7}/2.0", "", "a later version");
  const auto before = registry.keys;

  RegisterServer(registry, kModule);
  EXPECT_GT(registry.keys.size(), before.size());
  RegisterServer(registry, kModule);  // again: the same values, not twice
  UnregisterServer(registry);
  EXPECT_EQ(registry.keys, before);

  UnregisterServer(registry);  // with nothing of ours left
  EXPECT_EQ(registry.keys, before);
}

}  // namespace
}  // namespace smtp
