// ClosestName - the known name a misspelt one was most likely meant to be: for an unknown option
// or settings key, so that the refusal can say what to write instead.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace smtp::host {

// How many single edits (a character inserted, removed, replaced, or two neighbours swapped),
// case ignored, turn a into b.
size_t EditDistance(std::string_view a, std::string_view b);

// The known name fewest edits away from name, the first of them on a tie; none when known is
// empty, or when even the closest differs in more than a third of its characters (so "--prot"
// gets "--port", but "--colour" no suggestion).
std::optional<std::string_view> ClosestName(std::string_view name,
                                            const std::vector<std::string_view>& known);

}  // namespace smtp::host
