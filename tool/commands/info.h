// modhost info: a library's identity and its pins.
#pragma once

#include <cstdio>
#include <string>

namespace modhost {

// Prints the identity and the pin table of `library` to `out`. Throws ToolError.
void printLibraryInfo(const std::string& library, std::FILE* out);
int runInfo(const std::string& library);

}  // namespace modhost
