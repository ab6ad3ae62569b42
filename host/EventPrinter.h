// EventPrinter - the smtpserver program's sink: every event of the component as one line.
//
// JSON lines carry strings byte for byte (each byte as the code point of the same value); the
// text lines are for people, each beginning with its time, with what the client sent escaped so
// it cannot drive a terminal.
// The lines go to the output's writer thread; a line with a message's body borrows the body and
// waits for it to be written (through the worker's loop, which serves the other sessions
// meanwhile), so that it costs no copy of the message and no stall of the loop. Each worker has a
// printer of its own; they share one EventOutput, which prints Startup and Shutdown once for all of
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "SMTPServer/types/LoginEvents.h"
#include "SMTPServer/types/MessageEvents.h"
#include "SMTPServer/types/SMTPServerEvents.h"
#include "SMTPServer/types/StageEvents.h"
#include "host/EventOutput.h"
#include "host/HostOptions.h"
#include "host/JsonString.h"
#include "host/StreamSizes.h"

namespace smtp::host {

// Printable ASCII as it is; backslash, control characters and bytes above 127 as \xHH.
std::string EscapeForTerminal(std::string_view bytes);
// The time as RFC 3339 gives it, in UTC to the millisecond: "2027-01-04T11:25:03.123Z".
std::string Rfc3339(std::chrono::system_clock::time_point time);

// Also the message sink: each message is printed whole, with its envelope, before it is
// acknowledged, and refused with 451 when it cannot be.
class EventPrinter final : public SMTPServerEvents, public MessageEvents {
 public:
  // listeningPort gives the port really listened on, for Startup. wait: how the thread of the
  // events waits for a line it must see written (null: it sleeps).
  EventPrinter(EventOutput& out, EventFormat format, std::function<int32_t()> listeningPort,
               OutputWait* wait = nullptr);

  void NewMailFile(std::string& FileName) override;
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) override;
  void Startup() override;
  void Shutdown() override;
  void Connections(int16_t& Sessions) override;
  MessageVerdict Message(const Envelope& envelope) override;
  // Bytes delivered that NewMailData did not carry (--events count takes the stream instead).
  void CountBytes(size_t bytes) { delivered_.bytes += bytes; }
  // Where the text line of a message taken as a stream finds its size (null: in its body).
  void SizesFrom(const StreamSizes* sizes) { sizes_ = sizes; }
  // A login and whether it was accepted, with its user; never its password.
  void Login(const LoginRequest& login, bool accepted);
  // A session as it begins, with its client, and as it ends, with how (text and JSON).
  void Connect(const ConnectRequest& request);
  void Close(const CloseReport& report);
  // A login that could not be checked, on standard error (the client hears 454).
  void LoginUnchecked(const LoginRequest& login, const std::string& why);

 private:
  // The line as printed: a text line (text and count) begins with its time.
  std::string Stamped(const std::string& text) const;
  // Queued: a line that the event need not see written.
  void Line(const std::string& text);

  EventOutput& out_;
  EventFormat format_;
  std::function<int32_t()> listeningPort_;
  OutputWait* wait_;
  EventOutput::Delivered delivered_;  // what Count mode tells at Shutdown
  const StreamSizes* sizes_ = nullptr;
};

}  // namespace smtp::host
