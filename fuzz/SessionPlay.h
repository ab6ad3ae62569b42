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

// seed picks the pieces of Feed::DuringReplies and Feed::FlushesLate. With allocations, it
// counts there the allocations of the component's own work (the loop's turns).
Outcome Play(const Script& script, Feed feed, uint64_t seed, uint64_t* allocations = nullptr);

// One allocation of the component's own work fails: the failAt-th (from 1) as Play counts them,
// and with persistent every one after it in the same turn of the loop.
struct AllocationFailure {
  uint64_t failAt = 1;
  bool persistent = false;
};

// Plays the script as scripted with that failure. Sessions may then end or hear 451 where the
// reference says otherwise; what is checked is what must hold whatever fails: each "250 OK Mail
// received" stands for a message delivered whole, to every recipient, exactly as the reference
// has it sent; nothing is delivered unacknowledged, and nothing else stays in the spool.
void PlayFailing(const Script& script, AllocationFailure failure);

[[noreturn]] void Fail(const std::string& what);

}  // namespace smtp::fuzz
