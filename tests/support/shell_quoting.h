// Quoting for the command lines the command-line and LV2 tests hand to a shell.
#pragma once

#include <string>

// `text` as one shell word, whatever it holds: single quotes, each ' written as '\''.
inline std::string shellQuoted(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}
