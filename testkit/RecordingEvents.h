// RecordingEvents - an event sink that writes down every event as a line of text, in order.
//
// Lines: "Startup", "Shutdown", "Connections 3", "NewMailFile <path>",
// "NewMailData <from>|<to>|<body>". Optional hooks let a test act inside a handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SMTPServer/types/SMTPServerEvents.h"

namespace smtp::testkit {

class RecordingEvents : public SMTPServerEvents {
 public:
  void NewMailFile(std::string& FileName) override {
    log.push_back("NewMailFile " + FileName);
    files.push_back(FileName);
    if (onNewMailFile) onNewMailFile(FileName);
  }
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) override {
    log.push_back("NewMailData " + MsgFrom.ToString() + "|" + MsgTo.ToString() + "|" + MsgBody);
    if (onNewMailData) onNewMailData(MsgFrom, MsgTo, MsgBody);
  }
  void Startup() override {
    log.push_back("Startup");
    if (onStartup) onStartup();
  }
  void Shutdown() override { log.push_back("Shutdown"); }
  void Connections(int16_t& Sessions) override {
    log.push_back("Connections " + std::to_string(Sessions));
    if (onConnections) onConnections(Sessions);
  }

  // Takes the lines recorded since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(log);
    return taken;
  }

  // Every event so far, one line each.
  std::vector<std::string> log;
  // The paths of every NewMailFile.
  std::vector<std::string> files;
  // Run inside the handler of their event, when set.
  std::function<void(std::string&)> onNewMailFile;
  std::function<void(Variant&, Variant&, std::string&)> onNewMailData;
  std::function<void(int16_t&)> onConnections;
  std::function<void()> onStartup;
};

}  // namespace smtp::testkit
