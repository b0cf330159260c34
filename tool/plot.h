// Writing a measured response: as CSV, and as a PNG drawn by gnuplot (a separate program, run
// with a generated script).
#pragma once

#include <string>

#include "tool/commands/response.h"

namespace modhost {

// The path of an executable `name` on PATH, or empty.
std::string findProgram(const std::string& name);
// Throws ToolError when gnuplot is not on PATH.
void requireGnuplot();
// The gnuplot terminal an image name asks for: "pngcairo" for .png, "svg" for .svg. Throws
// ToolError for any other name.
std::string imageTerminal(const std::string& imagePath);

// Columns curve, frequency_hz, magnitude_db, phase_deg; one row per curve and frequency.
void writeResponseCsv(const std::string& path, const ResponseResult& result);
// The gnuplot script that draws `result` into `imagePath` with `terminal` (magnitude above,
// phase below).
std::string responsePlotScript(const std::string& imagePath, const std::string& terminal,
                               const ResponseResult& result);
// Runs gnuplot; failures name the image as `shownName`, the name the user gave.
void plotResponse(const std::string& imagePath, const std::string& terminal,
                  const ResponseResult& result, const std::string& shownName);

}  // namespace modhost
