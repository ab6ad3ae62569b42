// CommandInterpreter - line assembly, the split, the command table and its handlers.
#include "SMTPServer/protocol/CommandInterpreter.h"

#include <utility>

#include "SMTPServer/control/NoCase.h"
#include "SMTPServer/protocol/Limits.h"
#include "SMTPServer/protocol/Replies.h"

namespace smtp {

const std::array<CommandInterpreter::Entry, 7> CommandInterpreter::Commands = {{
    {"HELO", &CommandInterpreter::HELO},
    {"MAIL", &CommandInterpreter::MAIL},
    {"RCPT", &CommandInterpreter::RCPT},
    {"DATA", &CommandInterpreter::DATA},
    {"RSET", &CommandInterpreter::RSET},
    {"NOOP", &CommandInterpreter::NOOP},
    {"QUIT", &CommandInterpreter::QUIT},
}};

CommandInterpreter::SlotState& CommandInterpreter::State(int16_t Index) {
  SlotState& state = slots_[SMTPServerModule::Slot(Index)];
  const uint32_t session = module_.SessionId[SMTPServerModule::Slot(Index)];
  if (state.session != session) {
    state = SlotState();
    state.session = session;
  }
  return state;
}

void CommandInterpreter::SMTPConnect_DataArrival(int16_t Index, int32_t) {
  Guarded(Index, [&] {
    timeouts_.ResetTimeout(Index);
    std::string& received = module_.Received[SMTPServerModule::Slot(Index)];
    module_.SMTPConnect(Index).GetData(received);
    Interpret(Index, received);
  });
}

template <class Handling>
void CommandInterpreter::Guarded(int16_t Index, Handling handling) {
  const uint32_t session = module_.SessionId[SMTPServerModule::Slot(Index)];
  try {
    handling();
  } catch (...) {
    // A failure (out of memory, most likely) in the middle of the session's text: where what it
    // cut short ends can no longer be told, so the session ends, and its message unacknowledged.
    module_.Loop().ReportError(std::current_exception());
    if (!module_.SameSession(Index, session)) return;
    data_.Abandon(Index);
    timeouts_.EndSession(Index);
  }
}

void CommandInterpreter::Interpret(int16_t Index, std::string_view rest) {
  const size_t i = SMTPServerModule::Slot(Index);
  const uint32_t session = module_.SessionId[i];
  // Each reply yields; stop as soon as the session has ended (QUIT, or the host restarted
  // the server meanwhile).
  while (!rest.empty() && module_.SameSession(Index, session)) {
    if (data_.Storing(Index)) {
      State(Index).waiting.assign(rest);
      return;
    }
    if (IsTrue(module_.DataMode[i])) {
      rest.remove_prefix(data_.Collect(Index, rest).consumed);
    } else {
      rest.remove_prefix(AssembleLine(Index, rest));
    }
  }
}

void CommandInterpreter::Continue(int16_t Index) {
  Guarded(Index, [&] {
    std::string waiting = std::exchange(State(Index).waiting, {});
    Interpret(Index, waiting);
  });
}

size_t CommandInterpreter::AssembleLine(int16_t Index, std::string_view text) {
  std::string& buffer = module_.LineBuffer[SMTPServerModule::Slot(Index)];
  SlotState& state = State(Index);
  for (size_t from = 0;;) {
    const size_t lf = text.find('\n', from);
    if (lf == std::string_view::npos) break;
    const bool afterCR = lf > 0 ? text[lf - 1] == '\r' : (!buffer.empty() && buffer.back() == '\r');
    if (!afterCR) {  // a bare LF is part of the line
      from = lf + 1;
      continue;
    }
    const size_t consumed = lf + 1;
    if (state.discarding) {
      state.discarding = false;
      buffer.clear();
      module_.SendLine(Index, replies::SyntaxError);
    } else if (buffer.empty()) {
      RunLine(Index, text.substr(0, consumed - 2));
    } else {
      buffer.append(text.substr(0, consumed));
      std::string line = std::move(buffer);
      buffer.clear();
      line.resize(line.size() - 2);
      RunLine(Index, line);
    }
    return consumed;
  }
  // No complete line yet: keep it, but never more than the limit (and a CR that may pair with
  // the LF of the next arrival).
  buffer.append(text);
  if (!state.discarding && buffer.size() <= limits::MaxCommandLine + 1) return text.size();
  state.discarding = true;
  const bool endsInCR = buffer.back() == '\r';
  std::string().swap(buffer);  // the memory of a line too long to keep goes too
  if (endsInCR) buffer.push_back('\r');
  return text.size();
}

CommandInterpreter::Split CommandInterpreter::SplitLine(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

void CommandInterpreter::RunLine(int16_t Index, std::string_view line) {
  // The line is a view into text that the slot's buffer or arrival owns; the buffer is already
  // empty, and nothing of this slot can change the arrival during a yield.
  if (line.size() > limits::MaxCommandLine) {
    module_.SendLine(Index, replies::SyntaxError);
    return;
  }
  const auto [word, argument] = SplitLine(line);
  for (const auto& entry : Commands) {
    if (EqualsNoCase(word, entry.word)) {
      (this->*entry.handler)(Index, argument);
      return;
    }
  }
  module_.SendLine(Index, replies::SyntaxError);
}

void CommandInterpreter::ClearRecipients(int16_t Index) {
  module_.Mails[SMTPServerModule::Slot(Index)].Recipients.clear();
}

void CommandInterpreter::HELO(int16_t Index, std::string_view) {
  ClearRecipients(Index);
  module_.SendLine(Index, replies::Ok);
}

void CommandInterpreter::MAIL(int16_t Index, std::string_view Argument) {
  module_.Mails[SMTPServerModule::Slot(Index)].Sender.assign(Argument);
  ClearRecipients(Index);
  module_.SendLine(Index, replies::Ok);
}

void CommandInterpreter::RCPT(int16_t Index, std::string_view Argument) {
  MailRecord& mail = module_.Mails[SMTPServerModule::Slot(Index)];
  if (mail.Recipients.size() >= limits::MaxRecipients) {
    module_.SendLine(Index, replies::TooManyRecipients);
    return;
  }
  mail.Recipients.emplace_back(Argument);
  // The record keeps the latest too: a later message without RCPT goes there.
  mail.Recipient.assign(Argument);
  module_.SendLine(Index, replies::Ok);
}

void CommandInterpreter::DATA(int16_t Index, std::string_view) {
  data_.Begin(Index);
  module_.SendLine(Index, replies::StartMailInput);
}

void CommandInterpreter::RSET(int16_t Index, std::string_view) {
  ClearRecipients(Index);
  module_.SendLine(Index, replies::Ok);
}

void CommandInterpreter::NOOP(int16_t Index, std::string_view) {
  module_.SendLine(Index, replies::Ok);
}

void CommandInterpreter::QUIT(int16_t Index, std::string_view) {
  const uint32_t session = module_.SessionId[SMTPServerModule::Slot(Index)];
  module_.SendLine(Index, replies::Goodbye);
  // A client admitted into the slot during the reply's yield is not this QUIT's to end.
  if (module_.SameSession(Index, session)) timeouts_.EndSession(Index);
}

}  // namespace smtp
