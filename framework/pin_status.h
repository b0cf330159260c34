// The pin status codes of the host interface, on their own: self-contained like
// fp_control_scope.h, so that code built for other hosts (the native plug-ins' module adapters)
// speaks the same codes without the interface's 32-bit records.
#pragma once

#include <cstdint>

namespace PinStatus {
enum Code : int32_t { Static = 0, SingleChange = 1, Streaming = 2 };
}  // namespace PinStatus
