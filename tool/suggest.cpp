/*
 * Suggests a correction for a mistyped name by measuring the case-insensitive edit distance to
 * each candidate. The first candidate at the smallest distance within the allowed limit wins.
 * didYouMean wraps that candidate in a message suffix.
 */
#include "tool/suggest.h"

#include <algorithm>
#include <cctype>

namespace modhost {
namespace {

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> previous(b.size() + 1);
  std::vector<size_t> current(b.size() + 1);
  // Only two rows of the distance table are kept. After each swap, previous holds the row for the
  // first i letters of a.
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      current[j] =
          std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

std::string nearestMatch(const std::string& word, const std::vector<std::string>& candidates) {
  // "render" (6 letters) allows 2 edits; any word of 5 letters or fewer allows 1.
  const size_t allowed = std::max<size_t>(1, word.size() / 3);
  std::string best;
  // Starting one past the limit means only distances within it can win. The strict < keeps the
  // earliest of equally near candidates.
  size_t bestDistance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const size_t distance = editDistance(word, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates,
                       char quote) {
  const std::string match = nearestMatch(word, candidates);
  if (match.empty()) return {};
  return "; did you mean " + std::string(1, quote) + match + std::string(1, quote) + "?";
}

}  // namespace modhost
