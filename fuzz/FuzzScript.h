// FuzzScript - turns a fuzzer's bytes into what a few clients do: arrivals of text, connections,
// hang-ups and the clock moving on.
//
// Every byte other than 0xFF is text for the current client. 0xFF starts an action, chosen by
// the byte after it (op) modulo 8:
//   0           end of an arrival (the next text is a new arrival)
//   5           (op >> 3) % 4 is 1: the current client's TLS handshake under way succeeds, 2: it
//               fails, 3: the host answers the logins and messages it holds, 0: end of an
//               arrival. A handshake no action ends is one its client abandoned: only the clock
//               or a hang-up ends it
//   1           switch to client (op >> 3) % Clients, connecting it anew if its session ended
//   2           the current client hangs up
//   3           the clock moves on by (op >> 3) x 500 ms
//   4 r c       text: byte c, (r + 1) x 64 times
//   6           the spool's files: (op >> 3) % 8 is 0 all well again, 1 to 6 every create, write,
//               flush, close, place or directory flush fails, 7 other writers take names
//   7           the host calls ServerClose ((op >> 3) even) or ServerListen (odd)
// 0xFF 0xFF is a 0xFF text byte. An input that begins with 0xFF 0x05 c takes its settings from c:
// MaxConnection {16, 0, 1, 2}[c & 3], Timeout {10, 0, 1, 30}[(c >> 2) & 3] seconds, with bit
// 4 the messages go to the spool, and with bit 5 (without bit 4) the host's stage sink decides
// each RCPT and each message (RecipientPolicyRefuses, MessagePolicy); right after it, 0xFF 0x05 t
// takes TLS from t: {none, STARTTLS, STARTTLS required, implicit}[t & 3] and whether each client
// begins with a PROXY header from (t >> 2) & 3: {none, version 1, version 2, version 2 LOCAL};
// right after that, 0xFF 0x05 a takes AUTH from a: {none, over TLS only, in clear too, over TLS
// only}[a & 3], required with bit 2 (over TLS only without TLS is in clear too, and required is
// nothing without AUTH). Plain text is a valid input: one client, one arrival.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/ReferenceDialogue.h"

namespace smtp::fuzz {

inline constexpr int Clients = 3;

struct Settings {
  int16_t maxConnection = 16;
  int16_t timeout = 10;
  bool spool = false;
  bool stages = false;  // a stage sink decides RCPT and the message
  TlsOffer tls = TlsOffer::None;
  AuthTerms auth;
  // Each client's connection comes through a trusted balancer that begins it with this header
  // (as the balancer would, before anything of its client).
  enum class Proxy { None, V1, V2, V2Local } proxy = Proxy::None;
};

struct Action {
  enum Kind { Arrive, Connect, HangUp, Advance, Files, Server, Handshake, Answer } kind;
  int client = 0;
  std::string text;          // Arrive
  int64_t milliseconds = 0;  // Advance
  int choice =
      0;  // Files: what happens to them, 0 to 7; Server: 1 to listen; Handshake: 1 succeeds
};

struct Script {
  Settings settings;
  std::vector<Action> actions;  // the first client is connected before them
};

// The input's bytes as a script. Text beyond maxText bytes is dropped, to keep each run short.
// The most text a fuzzed script sends, its clients' together.
inline constexpr size_t ScriptText = 32 * 1024;

Script Decode(const uint8_t* data, size_t size, size_t maxText = size_t{1} << 20);

}  // namespace smtp::fuzz
