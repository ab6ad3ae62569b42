// Limits - what one client can make the server hold, with the reply and state past each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smtp::limits {

// Longest command line, CR LF not counted. A longer line is discarded up to its CR LF and
// answered with the 500 line; the session goes on in the command phase.
inline constexpr size_t MaxCommandLine = 4096;

// Longest response line of an AUTH exchange (after a 334), CR LF not counted: what RFC 4954
// lets a client send. A longer one is discarded to its end, and the exchange ends with 501. The
// AUTH command itself is a command line.
inline constexpr size_t MaxAuthLine = 12288;

// Logins a session may have refused: the last refusal is "421 Too many authentication failures"
// and the end of the session.
inline constexpr int MaxAuthFailures = 3;
// Milliseconds a refused login waits for its reply (on the slot's login timer), so that guessing
// is slow; the session's text waits meanwhile.
inline constexpr int32_t AuthFailureDelay = 1000;

// Largest message, counted as received (before leading dots are removed), the end-of-data
// marker not counted. A larger one is read to its end and then answered with 552, and is not
// delivered; the session goes on in the command phase.
inline constexpr size_t MaxMessageSize = size_t{64} << 20;

// Recipients of one message, the least a server must take (RFC 5321 section 4.5.3.1.8). One
// more is answered with 452 and changes nothing; a client sends it in a later transaction.
inline constexpr size_t MaxRecipients = 100;

// Message room that ended sessions leave to the next ones (emptied), so that a large message does
// not fault in fresh memory every time: at most SpareBodies rooms of at most SpareBodyRoom each
// (16 MiB in all); a larger room is released. 2 MiB is what a message of just over 1 MiB grows to.
inline constexpr size_t SpareBodies = 8;
inline constexpr size_t SpareBodyRoom = size_t{2} << 20;

// Work one session gets per turn of the loop: this many command lines, or this much text,
// whichever comes first. The rest waits until the loop has served the other sessions once, so
// a client that pipelines cannot make its neighbours wait for all of its text.
inline constexpr size_t LinesPerTurn = 32;
inline constexpr size_t BytesPerTurn = size_t{64} << 10;

// Under stress (every slot busy, clients turned away) the data phase must bring at least this
// many bytes per second, averaged over each inactivity time; a slower client gets 421 Timeout.
inline constexpr size_t MinDataRate = 500;

// The PROXY header of a trusted balancer: version 1's line is at most MaxProxyLine bytes with
// its CR LF (the protocol's own bound), version 2's header (its 16 fixed bytes, the addresses
// and the TLVs) at most MaxProxyHeader. A longer one closes the connection unanswered, as a
// malformed one does.
inline constexpr size_t MaxProxyLine = 107;
inline constexpr size_t MaxProxyHeader = 4096;

}  // namespace smtp::limits
