// SessionPlay - plays a script against the whole component on the fake platform and checks, as
// it goes, every promise the server makes to its clients and its host.
//
// Checked: each connection's replies and the messages delivered are exactly those of the
// reference dialogue; a message reaches the host only after its 250 went out; SessionCount and
// the Connections event match the sessions open; what the session table holds stays within the
// limits. A broken promise is reported on standard error and aborts the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzScript.h"
#include "fuzz/ReferenceDialogue.h"

namespace smtp::fuzz {

// How a run of arrivals of one client (with no other action between them) reaches the server.
enum class Feed {
  AsScripted,     // each arrival on its own, the loop run after each
  Joined,         // the whole run as one arrival
  ByteByByte,     // in tiny pieces, the loop run after each
  DuringReplies,  // in random pieces, some sent during the yield of a reply
  FlushesLate,    // in random pieces while the spool's flushes lag behind, finished at the end
};

struct Outcome {
  std::vector<std::string> transcripts;  // what each connection received, in order of connection
  std::vector<Message> delivered;        // in order of delivery
  bool operator==(const Outcome&) const = default;
};

// seed picks the pieces of Feed::DuringReplies and Feed::FlushesLate.
Outcome Play(const Script& script, Feed feed, uint64_t seed);

[[noreturn]] void Fail(const std::string& what);

}  // namespace smtp::fuzz
