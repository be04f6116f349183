// The word a user most likely meant when they mistyped one: "lsit" -> "list".
#ifndef TAMRISK_QUEUE_QM_SUGGEST_H
#define TAMRISK_QUEUE_QM_SUGGEST_H

#include <string>
#include <string_view>
#include <vector>

namespace tamrisk::queue {

// Edits (insert, delete, replace, or swap two neighbours) that turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b);

// The candidate closest to `word` when it is close enough to be a typo (one edit for words of
// up to 5 characters, two beyond), the first of equals; "" when none is.
std::string closestWord(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tamrisk::queue

#endif
