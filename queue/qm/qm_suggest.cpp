/*
 * Fills an edit-distance table row by row for each candidate and keeps the nearest one that stays
 * within the limit.
 */
#include "queue/qm/qm_suggest.h"

#include <algorithm>

namespace tamrisk::queue {

std::size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: the swap looks two rows back.
  std::vector<std::size_t> before(b.size() + 1);
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, replace});
      // For "lsit" against "list", i = 3 and j = 3 match crosswise, so before[1] + 1 gives 1 where
      // two replacements would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, row);
  }
  return previous[b.size()];
}

std::string closestWord(std::string_view word, const std::vector<std::string>& candidates) {
  const std::size_t allowed = word.size() <= 5 ? 1 : 2;
  std::string best;
  // Starting one above the limit lets the strict comparison below both reject distant candidates
  // and keep the first of equals.
  std::size_t bestDistance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t d = editDistance(word, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

}  // namespace tamrisk::queue
