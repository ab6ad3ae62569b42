// Chunking - BDAT (RFC 3030): a message sent in chunks of announced sizes, read as they stand.
//
// A BDAT line announces its chunk, and the chunk's bytes are read before anything after them is
// read as a command, whatever becomes of the BDAT: taken into the message (no dots removed, no
// line limit), or discarded when the command is refused. Every reply the BDAT makes (a gate's
// refusal, the host's at its Data stage, a chunk's 250) is held until its chunk is read; the
// last chunk's reply is the message's, after the host's verdict (DataPhase::Finish). The Data
// stage is asked at the first BDAT of a message, and while it waits nothing more is read.
#pragma once

#include <cstdint>
#include <string_view>

#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/protocol/DataPhase.h"
#include "SMTPServer/protocol/HostStages.h"

namespace smtp {

class Chunking {
 public:
  Chunking(SMTPServerModule& table, DataPhase& data, HostStages& stages,
           InactivityTimeout& timeouts)
      : table_(table), data_(data), stages_(stages), timeouts_(timeouts) {}

  // A BDAT line: its chunk is announced, to be discarded unless the command is taken. False when
  // its size cannot be read: the session has been told so and ends.
  bool Announce(int16_t Index, std::string_view argument);
  // The BDAT command, its gates passed (an extended session's transaction with its sender).
  void BDAT(int16_t Index, std::string_view argument);
  // The command has run (or been refused): a chunk of no bytes ends now.
  void Ran(int16_t Index);
  // Whether the session's text is a chunk's: its bytes go to Read.
  bool Reading(int16_t Index) const {
    const SessionState::ChunkState& chunk = table_.State(Index).Chunk;
    return chunk.Pending && !chunk.Deciding;
  }
  // Takes the chunk's bytes from text; returns how many. ended: the chunk has been read, its
  // replies sent, and with LAST the message ended.
  size_t Read(int16_t Index, std::string_view text, bool& ended);
  // The transaction ends (RSET, HELO, EHLO, STARTTLS; or the chunks outgrew the limit): a
  // message begun in chunks is dropped, its taker told why.
  void Drop(int16_t Index, StreamAbort why = StreamAbort::Reset);
  // Whether DATA may follow in the transaction: not after a BDAT, nor after BODY=BINARYMIME.
  bool AllowsData(int16_t Index) const;

 private:
  // The chunk goes into the message, begun at its first BDAT.
  void Take(int16_t Index);
  // Its last byte has been read: the held replies go out; with LAST the message ends.
  void Finish(int16_t Index);

  SMTPServerModule& table_;
  DataPhase& data_;
  HostStages& stages_;
  InactivityTimeout& timeouts_;
};

}  // namespace smtp
