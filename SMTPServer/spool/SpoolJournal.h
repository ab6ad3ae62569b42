// SpoolJournal - the note a save of several spool files makes before it puts the first in place.
//
// Names go in place one rename at a time, so a writer that ends between the first and the last
// leaves part of a message that was never acknowledged. The journal names the message's files by
// their identity (a rename keeps it); it is on stable storage, name included, before the first
// rename, and it is removed (and that removal is on stable storage) before the 250. A journal
// found complete beside a writer that ended therefore names the files of an unacknowledged message:
// the cleanup removes them. One found incomplete was cut short before anything was put in place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace smtp::journal {

// More than 100 recipients' identities ever take.
inline constexpr size_t MaxSize = 64 * 1024;

// The journal's text for the files with these identities.
std::string Text(const std::vector<std::string>& identities);
// The identities a journal's text names; none when the text is incomplete or no journal's.
std::optional<std::vector<std::string>> Identities(std::string_view text);

}  // namespace smtp::journal
