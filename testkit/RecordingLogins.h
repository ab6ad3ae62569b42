// RecordingLogins - a login sink for tests: it writes down each login and answers as the test
// says, at once or later.
//
// It keeps the password it was given, in the clear, so that a test can check what the server
// decoded: a sink for tests only, never for a real host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SMTPServer/types/LoginEvents.h"

namespace smtp::testkit {

class RecordingLogins : public LoginEvents {
 public:
  struct Seen {
    uint64_t session = 0;
    std::string mechanism;
    std::string user;
    std::string authorization;
    std::string password;
    std::string tlsProtocol;
  };

  void Login(const LoginRequest& request, LoginDecision decision) override {
    seen.push_back({request.Session, request.Mechanism, request.User, request.Authorization,
                    std::string(request.Password), request.TlsProtocol});
    if (answer) {
      answer(request, decision);
    } else {
      pending.push_back(std::move(decision));
    }
  }

  // Every login so far, in order.
  std::vector<Seen> seen;
  // The decisions left for the test to answer (when answer is not set).
  std::vector<LoginDecision> pending;
  // Answers during the call, when set; a decision it neither answers nor keeps goes unanswered.
  std::function<void(const LoginRequest&, LoginDecision&)> answer;
};

}  // namespace smtp::testkit
