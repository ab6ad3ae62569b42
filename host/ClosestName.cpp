// ClosestName - the optimal string alignment distance (Levenshtein's with transpositions).
#include "host/ClosestName.h"

#include <algorithm>
#include <cctype>

namespace smtp::host {

namespace {
// Scores every known name against the given one by edit distance, comparing letters without case,
// and keeps the lowest score unless it is too far off to suggest.
bool SameLetter(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}
}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: the one before the previous is needed for a swap.
  std::vector<size_t> twoBack(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = SameLetter(a[i - 1], b[j - 1]) ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + replace});
      if (i > 1 && j > 1 && SameLetter(a[i - 1], b[j - 2]) && SameLetter(a[i - 2], b[j - 1])) {
        current[j] = std::min(current[j], twoBack[j - 2] + 1);
      }
    }
    // Rotates the rows: twoBack takes previous, previous takes the row just filled, and the oldest
    // is left in current to be overwritten. So the result is read from previous, which also holds
    // the right answer, b.size(), when a is empty.
    std::swap(twoBack, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string_view> ClosestName(std::string_view name,
                                            const std::vector<std::string_view>& known) {
  std::optional<std::string_view> best;
  size_t bestDistance = 0;
  for (std::string_view candidate : known) {
    const size_t distance = EditDistance(name, candidate);
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  // A third is tested in whole numbers: against "--port" (6 characters) a distance of 2 gives 6 >
  // 6 and is kept, 3 gives 9 > 6 and is dropped.
  if (best && bestDistance * 3 > best->size()) return std::nullopt;
  return best;
}

}  // namespace smtp::host
