// Writing a measured response: as CSV, and as a PNG drawn by gnuplot (a separate program, run
// with a generated script).
#pragma once

#include <string>

#include "response.h"

namespace modhost {

// The path of an executable `name` on PATH, or empty.
std::string findProgram(const std::string& name);
// Throws ToolError when gnuplot is not on PATH.
void requireGnuplot();
// Throws ToolError when `path` cannot be written. Leaves no file behind that was not there.
void checkWritable(const std::string& path);

// Columns curve, frequency_hz, magnitude_db, phase_deg; one row per curve and frequency.
void writeResponseCsv(const std::string& path, const ResponseResult& result);
// The gnuplot script that draws `result` into `pngPath` (magnitude above, phase below).
std::string responsePlotScript(const std::string& pngPath, const ResponseResult& result);
void plotResponse(const std::string& pngPath, const ResponseResult& result);

}  // namespace modhost
