// The one kind of failure modhost reports to its user: a single line that names the problem.
// Commands throw it; main prints it after "modhost: " and exits with status 1.
#pragma once

#include <stdexcept>
#include <string>

namespace modhost {

class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

// "'text'" with the quotes, for naming user input in messages.
inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A library's message made fit for one line: line breaks become blanks, trailing blanks and a
// final full stop go.
inline std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text;
}

}  // namespace modhost
