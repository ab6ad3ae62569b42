// SpoolSave - a spool save as the server makes it, with its flushes in the background, waited for
// on the fake platform.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "SMTPServer/spool/SpoolStore.h"
#include "testkit/FakePlatform.h"

namespace smtp::testkit {

// Saves one message for one recipient and runs the loop and the background work until the save
// ends: the stored file's path, or the failure thrown as the save reported it.
inline std::string SaveAndWait(FakePlatform& platform, SpoolStore& store, const std::string& Sender,
                               const std::string& Recipient, const std::string& Body) {
  bool done = false;
  std::string path;
  std::exception_ptr failure;
  store.SaveMailFilesInBackground(
      Sender, {Recipient}, Body,
      [&](const std::vector<std::string>& paths, std::exception_ptr error) {
        done = true;
        failure = error;
        if (!paths.empty()) path = paths.front();
      });
  while (!done && platform.RunUntilIdle() + platform.Background().RunWaiting() > 0) {
  }
  if (!done) throw std::logic_error("the spool save never ended");
  if (failure) std::rethrow_exception(failure);
  return path;
}

}  // namespace smtp::testkit
