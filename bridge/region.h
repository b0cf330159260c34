// The memory region one LV2 plug-in instance shares with its bridge server process.
//
// The plug-in is a 64-bit object and the server a 32-bit program, so this header is compiled by
// both: every field has a fixed width, padding is explicit and the size and each offset are
// checked at compile time in both builds. Fields that both sides touch while the other runs are
// accessed with the atomic built-ins below; the 32-bit words they use double as futex words,
// which the kernel matches across processes and across the two word sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lv2bridge {

constexpr uint32_t kRegionMagic = 0x4C564252;  // "LVBR"
constexpr uint32_t kLayoutVersion = 1;
// Pins a bridged module may describe, and the most frames one request carries; a longer run is
// split into requests of at most this many frames.
constexpr uint32_t kMaxPins = 32;
constexpr uint32_t kCapacity = 1024;
constexpr uint32_t kMessageSize = 256;

// What the plug-in asks of the server with each request.
enum Command : uint32_t { kCommandNone = 0, kCommandProcess = 1, kCommandQuit = 2 };

// The server's progress through start-up, written once by the server.
enum ServerState : uint32_t { kStarting = 0, kReady = 1, kFailed = 2 };

// How the plug-in drives a module pin in the current request.
enum PinMode : uint32_t {
  kPinUnused = 0,
  kPinStream = 1,    // an Audio input fed from its buffer below, sent Streaming
  kPinConstant = 2,  // an Audio input held at value[] volts, sent Static
  kPinItem = 3,      // a List pin set to item value[], sent Static
};

struct Region {
  // Written by the plug-in before the server starts; read-only afterwards.
  uint32_t magic;        // 0
  uint32_t layoutSize;   // 4: sizeof(Region), a guard against a mismatched server
  float sampleRate;      // 8
  uint32_t blockLength;  // 12: the most frames in one request (<= kCapacity)
  // Written by the server during start-up.
  uint32_t serverState;   // 16: futex word, ServerState
  uint32_t pinCount;      // 20: pins of the created instance
  uint32_t padding0[10];  // 24
  // The handshake, on a cache line of its own.
  uint32_t request;         // 64: futex word, bumped by the plug-in for each request
  uint32_t serverWaiting;   // 68: 1 while the server sleeps on `request`
  uint32_t reply;           // 72: futex word, set to `request` by the server when done
  uint32_t pluginWaiting;   // 76: 1 while the plug-in sleeps on `reply`
  uint32_t command;         // 80: Command
  uint32_t frames;          // 84: frames in this request
  uint32_t missedWaits;     // 88: waits of the plug-in that ran past their bound
  uint32_t processNanos;    // 92: the module's own time for the last request
  uint32_t processedCalls;  // 96: requests in which the module was called
  uint32_t sleptCalls;      // 100: requests a sleeping module was not called in
  // The processor each side last ran on. Spinning for the other side while it waits for this
  // very processor only delays it, so a side that finds them equal goes straight to the futex.
  uint32_t pluginCpu;                // 104
  uint32_t serverCpu;                // 108
  uint32_t padding1[4];              // 112
  char message[kMessageSize];        // 128: the server's reason when it could not start
  uint32_t pinMode[kMaxPins];        // 384: PinMode per module pin
  float value[kMaxPins];             // 512: volts (kPinConstant) or item number (kPinItem)
  float audio[kMaxPins][kCapacity];  // 640: one buffer per Audio pin, in module samples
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
static_assert(offsetof(Region, pluginWaiting) == 76, "layout");
static_assert(offsetof(Region, command) == 80, "layout");
static_assert(offsetof(Region, frames) == 84, "layout");
static_assert(offsetof(Region, missedWaits) == 88, "layout");
static_assert(offsetof(Region, processNanos) == 92, "layout");
static_assert(offsetof(Region, processedCalls) == 96, "layout");
static_assert(offsetof(Region, sleptCalls) == 100, "layout");
static_assert(offsetof(Region, pluginCpu) == 104, "layout");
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
#define LV2BRIDGE_REGION_FIELDS(X) \
  X(magic) \
  X(layoutSize) \
  X(sampleRate) \
  X(blockLength) \
  X(serverState) \
  X(pinCount) \
  X(request) \
  X(serverWaiting) \
  X(reply) \
  X(pluginWaiting) \
  X(command) \
  X(frames) \
  X(missedWaits) \
  X(processNanos) \
  X(processedCalls) \
  X(sleptCalls) \
  X(pluginCpu) \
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

}  // namespace lv2bridge
