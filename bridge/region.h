// The memory region one bridged plug-in instance shares with its bridge server process.
//
// The client (bridge/client.h) lives in a 64-bit host and the server (bridge/server) is a 32-bit
// program, so this header is compiled by both: every field has a fixed width, padding is explicit
// and the size and each offset are checked at compile time in both builds.
//
// Who owns what, and when. The exchange has three phases:
//   set-up    the client creates the region, fills the set-up fields, seals it against any change
//             of size and starts the server; nothing else runs yet.
//   start-up  the server loads the library, creates the instance and publishes serverState.
//   serving   strict alternation: the client owns every "request" field until it posts a request
//             (bumps `request`); from then the server owns them, and every "reply" field, until it
//             posts the reply (sets `reply` to the same number). A client that stops waiting for a
//             reply must not touch the region again until that reply has come.
// Fields marked "atomic" are read by one side while the other may write them; they go through
// the built-ins below, and the 32-bit ones double as futex words, which the kernel matches
// across processes and across the two word sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bridge {

constexpr uint32_t kRegionMagic = 0x4C564252;  // "LVBR"
// Pins a bridged module may describe, and the most frames one request carries; a longer run is
// split into requests of at most this many frames.
constexpr uint32_t kMaxPins = 32;
constexpr uint32_t kCapacity = 1024;
constexpr uint32_t kMessageSize = 256;

// What the client asks of the server with each request.
enum Command : uint32_t {
  kCommandNone = 0,
  kCommandProcess = 1,  // run the module over `frames` frames of the request fields
  kCommandQuit = 2,     // close the module and exit
  kCommandReset = 3,    // close the module and open a fresh instance, as if just started, then
                        // process `frames` frames as kCommandProcess does (none: only reopen)
};

// The server's progress through start-up.
enum ServerState : uint32_t { kStarting = 0, kReady = 1, kFailed = 2 };

// How the client drives a module pin in the current request.
enum PinMode : uint32_t {
  kPinUnused = 0,
  kPinStream = 1,    // an Audio input fed from its buffer below, sent Streaming
  kPinConstant = 2,  // an Audio input held at value[] volts, sent Static
  kPinItem = 3,      // a List pin set to item value[], sent Static
};

struct Region {
  // Set-up: written by the client before the server starts, read-only afterwards.
  uint32_t magic;        // 0
  uint32_t layoutSize;   // 4: sizeof(Region), a guard against a mismatched server
  float sampleRate;      // 8
  uint32_t blockLength;  // 12: the most frames in one request (<= kCapacity)
  // Start-up: written by the server, read by the client once serverState is no longer kStarting.
  uint32_t serverState;   // 16: atomic, futex word, ServerState
  uint32_t pinCount;      // 20: pins of the created instance
  uint32_t padding0[10];  // 24
  // The handshake, on a cache line of its own.
  uint32_t request;         // 64: atomic, futex word; the client bumps it by one per request
  uint32_t serverWaiting;   // 68: atomic; the server sets it while it sleeps on `request`
  uint32_t reply;           // 72: atomic, futex word; the server sets it to `request` when done
  uint32_t clientWaiting;   // 76: atomic; the client sets it while it sleeps on `reply`
  uint32_t command;         // 80: request, Command
  uint32_t frames;          // 84: request, frames in this request
  uint32_t missedWaits;     // 88: client only: waits that ran past their bound
  uint32_t processNanos;    // 92: reply, the module's own time for the last request
  uint32_t processedCalls;  // 96: reply, requests in which the module was called
  uint32_t sleptCalls;      // 100: reply, requests a sleeping module was not called in
  // The processor each side last ran on, each written by its own side only. Spinning for the
  // other side while it waits for this very processor only delays it, so a side that finds them
  // equal goes straight to the futex.
  uint32_t clientCpu;          // 104: atomic
  uint32_t serverCpu;          // 108: atomic
  uint32_t padding1[4];        // 112
  char message[kMessageSize];  // 128: start-up, the server's reason when it could not start
  uint32_t pinMode[kMaxPins];  // 384: request, PinMode per module pin
  float value[kMaxPins];       // 512: request, volts (kPinConstant) or item number (kPinItem)
  // Request for the Audio inputs, reply for the Audio outputs, in module samples. The client
  // copies the outputs out only after checking every sample: the server runs a module nobody
  // vouches for, so nothing read from here is trusted to be finite.
  float audio[kMaxPins][kCapacity];  // 640
};

static_assert(sizeof(float) == 4, "32-bit floats");
static_assert(offsetof(Region, magic) == 0, "layout");
static_assert(offsetof(Region, layoutSize) == 4, "layout");
static_assert(offsetof(Region, sampleRate) == 8, "layout");
static_assert(offsetof(Region, blockLength) == 12, "layout");
static_assert(offsetof(Region, serverState) == 16, "layout");
static_assert(offsetof(Region, pinCount) == 20, "layout");
static_assert(offsetof(Region, request) == 64, "layout");
static_assert(offsetof(Region, serverWaiting) == 68, "layout");
static_assert(offsetof(Region, reply) == 72, "layout");
static_assert(offsetof(Region, clientWaiting) == 76, "layout");
static_assert(offsetof(Region, command) == 80, "layout");
static_assert(offsetof(Region, frames) == 84, "layout");
static_assert(offsetof(Region, missedWaits) == 88, "layout");
static_assert(offsetof(Region, processNanos) == 92, "layout");
static_assert(offsetof(Region, processedCalls) == 96, "layout");
static_assert(offsetof(Region, sleptCalls) == 100, "layout");
static_assert(offsetof(Region, clientCpu) == 104, "layout");
static_assert(offsetof(Region, serverCpu) == 108, "layout");
static_assert(offsetof(Region, message) == 128, "layout");
static_assert(offsetof(Region, pinMode) == 384, "layout");
static_assert(offsetof(Region, value) == 512, "layout");
static_assert(offsetof(Region, audio) == 640, "layout");
static_assert(sizeof(Region) == 640 + kMaxPins * kCapacity * 4, "layout");
static_assert(alignof(Region) == 4, "no member needs more than 4-byte alignment in either build");

// The fields and their offsets, for the layout dump programs of both builds.
// The formatter does not settle on one layout for this list, so it is left as written.
// clang-format off
#define BRIDGE_REGION_FIELDS(X) \
  X(magic) \
  X(layoutSize) \
  X(sampleRate) \
  X(blockLength) \
  X(serverState) \
  X(pinCount) \
  X(request) \
  X(serverWaiting) \
  X(reply) \
  X(clientWaiting) \
  X(command) \
  X(frames) \
  X(missedWaits) \
  X(processNanos) \
  X(processedCalls) \
  X(sleptCalls) \
  X(clientCpu) \
  X(serverCpu) \
  X(message) \
  X(pinMode) \
  X(value) \
  X(audio)
// clang-format on

inline uint32_t load(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
inline void store(uint32_t& word, uint32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}
// Sequentially consistent, for the "am I sleeping" flags: a waker must see the flag a sleeper set
// before the sleeper re-checks the word it sleeps on.
inline uint32_t loadFull(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_SEQ_CST); }
inline void storeFull(uint32_t& word, uint32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_SEQ_CST);
}

}  // namespace bridge
