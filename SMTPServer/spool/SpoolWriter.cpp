// SpoolWriter - a message's spool files written as it arrives: its pieces queued on the loop's
// thread and written in the background one write at a time, then completed, read back or let go.
#include <string_view>
#include <utility>

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/spool/SpoolJournal.h"
#include "SMTPServer/spool/SpoolSave.h"
#include "SMTPServer/spool/SpoolStore.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp {
namespace {

constexpr std::string_view CrLf = "\r\n";

}  // namespace

std::shared_ptr<SpoolWriter> SpoolStore::Open(const std::string& Sender,
                                              const std::vector<std::string>& Recipients,
                                              std::function<void()> written) {
  std::shared_ptr<Save> save = Track(Create(Sender, Recipients));
  try {
    save->written = std::move(written);
    return std::make_shared<SpoolWriter>(*this, *save);
  } catch (...) {
    pending_.erase(save.get());
    std::rethrow_exception(Abandon(*save, std::current_exception()));
  }
}

void SpoolStore::Queue(Save& save, std::string piece) {
  if (save.writeFailure || piece.empty()) return;  // nothing more is kept of a failed one
  save.bodySize += piece.size();
  try {
    save.queued.push_back(std::move(piece));
  } catch (...) {
    // A piece lost: what would be written is no longer the message.
    save.writeFailure = std::current_exception();
    save.queued.clear();
    save.queuedBytes = 0;
    return;
  }
  save.queuedBytes += save.queued.back().size();
  Pump(save);
}

void SpoolStore::Pump(Save& save) {
  // A message that is small ends before a write is worth a thread: it is written at its end.
  if (save.inFlight || save.queuedBytes < WriteSize || save.writeFailure) return;
  save.writing.swap(save.queued);
  save.writingBytes = std::exchange(save.queuedBytes, 0);
  save.inFlight = true;
  Save* raw = &save;
  try {
    platform_.Background().Start(
        source_, [save = pending_.at(raw)] { WritePiece(*save); },
        [this, raw](std::exception_ptr failure) { Written(raw, failure); });
  } catch (...) {
    save.inFlight = false;
    save.writeFailure = std::current_exception();
    save.writing.clear();
    save.writingBytes = 0;
  }
}

void SpoolStore::WritePiece(Save& save) {
  // Off the loop's thread: every recipient's file gets the piece, and other sessions must not
  // wait for those writes.
  for (size_t k = 0; k < save.copies.size(); ++k) {
    NewFile& file = *save.copies[k].file;
    if (!save.headed) {
      // Sender and that recipient, each with CR LF, before the body.
      for (const std::string* text : {&save.sender, &save.recipients[k]}) {
        file.Write(*text);
        file.Write(CrLf);
      }
    }
    for (const std::string& piece : save.writing) file.Write(piece);
  }
  save.headed = true;
}

void SpoolStore::Recycle(Save& save) {
  // One written piece's room is kept for the next piece the writer takes; the rest goes, on
  // this thread, where it was allocated.
  for (std::string& piece : save.writing) {
    if (save.spare.capacity() == 0 && piece.capacity() <= 2 * WriteSize) {
      piece.clear();
      save.spare.swap(piece);
    }
  }
  save.writing.clear();
  save.writingBytes = 0;
}

void SpoolStore::Written(Save* raw, std::exception_ptr failure) {
  if (!pending_.contains(raw)) return;
  Save& save = *raw;
  save.inFlight = false;
  Recycle(save);
  if (failure && !save.writeFailure) {
    save.writeFailure = failure;
    save.queued.clear();
    save.queuedBytes = 0;
  }
  if (save.dropped) return Drop(raw);
  switch (save.end) {
    case Save::End::Store:
      if (save.writeFailure) return Finish(raw, save.writeFailure);
      try {
        return StartFinalStep(save);
      } catch (...) {
        return Finish(raw, std::current_exception());
      }
    case Save::End::TakeBack:
      if (!save.writeFailure) {
        try {
          return StartFinalStep(save);
        } catch (...) {
          save.writeFailure = std::current_exception();
        }
      }
      return Finish(raw, save.writeFailure);
    case Save::End::None:
      break;
  }
  Pump(save);
  // Last: the writer's owner may go on with the message, and end it, from here.
  if (!save.written) return;
  try {
    save.written();
  } catch (...) {
    platform_.Loop().ReportError(std::current_exception());
  }
}

void SpoolStore::Complete(Save& save, Saved done) {
  Save* raw = &save;
  try {
    if (save.writeFailure) std::rethrow_exception(save.writeFailure);
    save.done = std::move(done);
    save.end = Save::End::Store;
    // A write under way starts the last step when it ends.
    if (!save.inFlight) StartFinalStep(save);
  } catch (...) {
    std::shared_ptr<Save> held = std::move(pending_.at(raw));
    pending_.erase(raw);
    std::rethrow_exception(Abandon(*held, std::current_exception()));
  }
}

void SpoolStore::TakeBack(Save& save,
                          std::function<void(std::string body, std::exception_ptr)> done) {
  Save* raw = &save;
  try {
    if (save.writeFailure) std::rethrow_exception(save.writeFailure);
    save.takenBack = std::move(done);
    save.end = Save::End::TakeBack;
    if (!save.inFlight) StartFinalStep(save);
  } catch (...) {
    std::shared_ptr<Save> held = std::move(pending_.at(raw));
    pending_.erase(raw);
    std::rethrow_exception(Abandon(*held, std::current_exception()));
  }
}

void SpoolStore::StartFinalStep(Save& save) {
  // The rest of the body goes with the last step (a whole body is there already).
  for (std::string& piece : save.queued) save.writing.push_back(std::move(piece));
  save.writingBytes += std::exchange(save.queuedBytes, 0);
  save.queued.clear();
  save.inFlight = true;
  Save* raw = &save;
  const bool storing = save.end == Save::End::Store;
  try {
    platform_.Background().Start(
        source_,
        [&files = Files(), save = pending_.at(raw), storing] {
          WritePiece(*save);
          if (storing) return FlushAndClose(files, *save);
          save->readBack = ReadBack(files, *save);
        },
        [this, raw, storing](std::exception_ptr failure) {
          if (!pending_.contains(raw)) return;
          raw->inFlight = false;
          storing ? FileFlushed(raw, failure) : Finish(raw, failure);
        });
  } catch (...) {
    save.inFlight = false;
    throw;
  }
}

void SpoolStore::FlushAndClose(FileSystem& files, Save& save) {
  // The body's CR LF, then each file on stable storage and closed.
  for (Save::Copy& copy : save.copies) {
    copy.file->Write(CrLf);
    copy.file->Flush();
    copy.file->Close();
  }
  if (!save.journal) return;
  std::vector<std::string> identities;
  for (const Save::Copy& copy : save.copies) identities.push_back(files.Identity(copy.written));
  save.journal->Write(journal::Text(identities));
  save.journal->Flush();
  save.journal->Close();
}

std::string SpoolStore::ReadBack(FileSystem& files, Save& save) {
  for (Save::Copy& copy : save.copies) copy.file->Close();
  const Save::Copy& first = save.copies.front();
  const std::string head =
      save.sender + std::string(CrLf) + save.recipients.front() + std::string(CrLf);
  std::string text = files.Read(first.written, head.size() + save.bodySize + 1);
  if (text.size() != head.size() + save.bodySize || !text.starts_with(head)) {
    throw SMTPError(ErrorNumber::FileError, "the message could not be read back from \"" +
                                                first.written + "\": it is not as it was written");
  }
  text.erase(0, head.size());
  return text;
}

void SpoolStore::Drop(Save* raw) noexcept {
  auto it = pending_.find(raw);
  if (it == pending_.end()) return;
  if (raw->inFlight) {
    raw->dropped = true;  // its files are still being written: removed once that ends
    return;
  }
  std::shared_ptr<Save> save = std::move(it->second);
  pending_.erase(it);
  const std::string left = RemoveAll(*save);
  if (!left.empty()) {
    try {
      platform_.Loop().ReportError(std::make_exception_ptr(
          SMTPError(ErrorNumber::FileError, "a message not kept left files behind" + left)));
    } catch (...) {
    }
  }
}

void SpoolStore::GiveBack(Save& save, std::exception_ptr failure) {
  // Read back or not, the files go: the message is not stored.
  failure = failure ? Abandon(save, failure) : nullptr;
  if (!failure) {
    const std::string left = RemoveAll(save);
    if (!left.empty()) {
      platform_.Loop().ReportError(std::make_exception_ptr(
          SMTPError(ErrorNumber::FileError, "a message read back left files behind" + left)));
    }
  }
  try {
    save.takenBack(std::move(save.readBack), failure);
  } catch (...) {
    platform_.Loop().ReportError(std::current_exception());
  }
}

SpoolWriter::~SpoolWriter() {
  if (save_ && !alive_.expired()) store_->Drop(save_);
}

void SpoolWriter::Write(std::string_view piece) {
  if (save_) store_->Queue(*save_, std::string(piece));
}

void SpoolWriter::Take(std::string& piece) {
  if (!save_) return;
  // The room of a piece written before comes back for the next one: no piece is copied, and
  // none allocated afresh.
  std::string taken = std::exchange(piece, std::move(save_->spare));
  save_->spare = std::string();
  store_->Queue(*save_, std::move(taken));
}

size_t SpoolWriter::Queued() const {
  return save_ ? save_->queuedBytes + save_->writingBytes : 0;
}

uint64_t SpoolWriter::Size() const {
  return save_ ? save_->bodySize : 0;
}

void SpoolWriter::Finish(SpoolStore::Saved done) {
  store_->Complete(*std::exchange(save_, nullptr), std::move(done));
}

void SpoolWriter::TakeBack(std::function<void(std::string body, std::exception_ptr)> done) {
  store_->TakeBack(*std::exchange(save_, nullptr), std::move(done));
}

}  // namespace smtp
