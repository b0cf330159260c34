// Nearest-match suggestions for names a user mistyped: commands, options, pins, list items.
#pragma once

#include <string>
#include <vector>

namespace modhost {

// The candidate closest to `word` by edit distance, letter case ignored, when it is close enough
// to be a likely typing mistake (at most a third of the word's letters, and at least 1, differ);
// otherwise empty.
std::string nearestMatch(const std::string& word, const std::vector<std::string>& candidates);

// "; did you mean 'render'?" for a near candidate, else empty. `quote` wraps the suggestion.
std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates,
                       char quote = '\'');

}  // namespace modhost
