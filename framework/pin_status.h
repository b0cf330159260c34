// The pin status codes of the host interface, on their own: a header that asserts nothing of the
// 32-bit layout, so that code built for other hosts (the native plug-ins' module adapters) speaks
// the same codes without the interface's records.
#pragma once

#include <cstdint>

namespace PinStatus {
enum Code : int32_t { Static = 0, SingleChange = 1, Streaming = 2 };
}  // namespace PinStatus
