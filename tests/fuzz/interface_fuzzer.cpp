// Coverage-guided fuzz target over the binary interface of both module libraries.
//
// The first byte of an input picks the library; every further operation byte (with the argument
// bytes it consumes) becomes one call a host could make: the two exports with any arguments,
// instance creation with any pin count and with or without callback, every dispatcher opcode,
// pin status events and other event types, List values, input samples, and processing calls
// with any offset and count inside the host's buffers. Besides the sanitizers' findings, a
// processing call or event that allocates, changes the caller's floating-point control state or
// writes outside its block aborts the run.
//
// RoutineCall events (type 21) are never sent: by contract they name a code address inside the
// module, so a random one is an arbitrary jump, not a fault of the module.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "host/allocation_tracker.h"
#include "host/fp_state.h"
#include "host/host_instance.h"
#include "host/module_library.h"

namespace {

// This is the length of every pin buffer the host allocates (options.bufferCapacity). All fills,
// offsets, counts and sentinel positions stay within it.
constexpr int32_t kCapacity = 2048;
// Once four instances are live, creation operations are skipped.
constexpr size_t kMaxInstances = 4;
// Caps the work per input at 3000 operations, however long the input is.
constexpr int kMaxOperations = 3000;
// Created instances get at most 14 pins. Pin-status events aim at pins -1 to 15, so they also try
// one index below and past that range.
constexpr int32_t kMaxPins = 14;
constexpr uint32_t kSentinelBits = 0x7FA5A5A5;

// Loaded once in LLVMFuzzerInitialize and released from their unique_ptr, so they stay loaded for
// the whole process.
host::ModuleLibrary* libraries[2] = {nullptr, nullptr};

// Aborting makes the fuzzer treat the input as a crash and keep it.
[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "interface_fuzzer finding: %s\n", what);
  std::abort();
}

// Reads the input from the front; an exhausted input reads as zeros.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool empty() const { return position >= size; }
  // Reading past the end returns 0 and does not move position, so every operation can still read
  // all of its argument bytes.
  uint8_t u8() { return position < size ? data[position++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }

  // Mostly the values that matter to these modules and to floats in general; sometimes any bits.
  float value() {
    static const float interesting[] = {0.0f,
                                        -0.0f,
                                        1.0f,
                                        -1.0f,
                                        0.5f,
                                        2.5f,
                                        -2.5f,
                                        3.5f,
                                        10.0f,
                                        -10.0f,
                                        0.1f,
                                        0.01f,
                                        2.0f,
                                        30.0f,
                                        100.0f,
                                        1000.0f,
                                        20000.0f,
                                        1.2f,
                                        -0.2f,
                                        -0.20005f,
                                        0.070710678f,
                                        9.99999972e-10f,
                                        2.94e-39f,
                                        1e-30f,
                                        FLT_MIN,
                                        std::numeric_limits<float>::denorm_min(),
                                        FLT_MAX,
                                        -FLT_MAX,
                                        2147483648.0f,
                                        -2147483904.0f,
                                        8000.0f,
                                        22050.0f,
                                        44100.0f,
                                        88200.0f,
                                        384000.0f,
                                        std::numeric_limits<float>::infinity(),
                                        -std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::quiet_NaN()};
    // The table holds 38 entries, and selectors 0 to 223 index it modulo that size. For example,
    // selector 40 gives entry 2, which is 1.0f. Selectors 224 to 255 read four more bytes as raw
    // float bits.
    const uint8_t selector = u8();
    if (selector < 224) return interesting[selector % (sizeof interesting / sizeof interesting[0])];
    const uint32_t bits = u32();
    float raw;
    // memcpy reinterprets the bits without breaking aliasing rules, so any pattern can come up,
    // including NaN payloads and denormals.
    std::memcpy(&raw, &bits, sizeof raw);
    return raw;
  }

  int32_t integer() {
    static const int32_t interesting[] = {0,  1,       2,       3,       4,     5,      7,    8,
                                          16, 17,      64,      1023,    1024,  4096,   8192, -1,
                                          -2, INT_MIN, INT_MAX, 1 << 30, 32767, -32768, 65535};
    const uint8_t selector = u8();
    // The table holds 23 entries. Selectors below 200 pick one of them modulo 23; the other 56
    // selector values read four bytes as a raw integer.
    if (selector < 200) return interesting[selector % (sizeof interesting / sizeof interesting[0])];
    return static_cast<int32_t>(u32());
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;
};

// Runs one call into the module that must behave like audio-path code.
template <class Call>
void onAudioPath(const char* what, Call call) {
  // Runs call inside an allocation-counting scope and reads the floating-point control state just
  // before and just after it. Any heap allocation or release, or any changed control bit, aborts
  // with a finding.
  int64_t allocations;
  int64_t releases;
  host::FpControlState before;
  host::FpControlState after;
  {
    // The scope closes before any message is formatted, so only the module's own allocations are
    // counted.
    host::AllocationScope scope;
    before = host::readFpControlState();
    call();
    after = host::readFpControlState();
    allocations = scope.allocations();
    releases = scope.releases();
  }
  char text[160];
  if (allocations != 0 || releases != 0) {
    std::snprintf(text, sizeof text, "%s: %lld heap allocations, %lld releases", what,
                  static_cast<long long>(allocations), static_cast<long long>(releases));
    finding(text);
  }
  // The exception flag bits are masked off because ordinary arithmetic sets them. Only the control
  // bits must come back unchanged, along with the x87 control word.
  const uint32_t controlBits = ~kMxcsrExceptionFlags;
  if ((before.mxcsr & controlBits) != (after.mxcsr & controlBits) ||
      before.x87ControlWord != after.x87ControlWord) {
    std::snprintf(text, sizeof text, "%s changed the floating-point control state", what);
    finding(text);
  }
}

void fillInput(host::HostInstance& instance, Bytes& in) {
  const int32_t pinCount = instance.pinCount();
  // Returning early avoids a modulo by zero below.
  if (pinCount == 0) return;
  // Any pin can be chosen, inputs and outputs alike, and its whole buffer of kCapacity samples is
  // overwritten.
  const int32_t pin = in.u8() % pinCount;
  float* samples = instance.buffer(pin);
  if (samples == nullptr) return;
  const float a = in.value();
  const float b = in.value();
  uint32_t noise = in.u32();
  // Four shapes: a constant a, a and b alternating, a single impulse of a at a position from 0 to
  // 2047, or noise in [-1, 1) scaled by a. Since a may be infinite or NaN, the samples can be
  // non-finite.
  switch (in.u8() % 4) {
    case 0:
      std::fill(samples, samples + kCapacity, a);
      break;
    case 1:
      for (int32_t k = 0; k < kCapacity; ++k) samples[k] = k % 2 == 0 ? a : b;
      break;
    case 2:  // an impulse after zeros
      std::fill(samples, samples + kCapacity, 0.0f);
      samples[in.u16() % kCapacity] = a;
      break;
    default:  // noise scaled by a
      for (int32_t k = 0; k < kCapacity; ++k) {
        noise = noise * 1664525u + 1013904223u;
        // state >> 8 keeps 24 bits, and multiplying by 1/8388608 (2^-23) maps them to [0, 2). For
        // example, 0 gives -1 and 16777215 gives about 0.99999988.
        samples[k] = a * (static_cast<float>(noise >> 8) * (1.0f / 8388608.0f) - 1.0f);
      }
      break;
  }
}

void processBlock(host::HostInstance& instance, Bytes& in) {
  // The offset is always 0 to 2047.
  const int32_t offset = in.u16() % kCapacity;
  int32_t count;
  const uint8_t shape = in.u8();
  // One shape in eight gives an empty or negative count, chosen by shape / 8 % 5; shape 16, for
  // example, gives -4. The initializer reads two more bytes even when its last entry is not
  // chosen.
  if (shape % 8 == 0) {
    const int32_t empty[] = {0, -1, -4, INT_MIN, -static_cast<int32_t>(in.u16())};
    count = empty[shape / 8 % 5];
  } else if (shape % 8 < 4) {
    // Short counts of 1 to 17 are clipped at the buffer end. For example, offset 2040 with shape
    // 129 gives 17, which is cut to 8.
    count = 1 + shape / 8 % 17;
    if (offset + count > kCapacity) count = kCapacity - offset;
  } else {
    // The modulo keeps offset + count at or below kCapacity.
    count = 1 + in.u16() % (kCapacity - offset);
  }
  // Mark the samples just outside the block in every output buffer.
  std::vector<float*> outputs;
  // Only output pins that have a buffer are guarded, because the module writes only to those.
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    const host::PinDescription* description = instance.pinDescription(n);
    if (description != nullptr && description->direction == PinDirection::Out &&
        instance.buffer(n)) {
      outputs.push_back(instance.buffer(n));
    }
  }
  const int32_t before = offset - 1;
  // For an empty or negative count, after equals offset. The sample at offset is then marked too,
  // so any write at all is reported.
  const int32_t after = offset + (count > 0 ? count : 0);
  float sentinel;
  std::memcpy(&sentinel, &kSentinelBits, sizeof sentinel);
  for (float* samples : outputs) {
    // The marks are placed only inside the buffer; writes beyond either end are left to
    // guardsIntact below.
    if (before >= 0) samples[before] = sentinel;
    if (after < kCapacity) samples[after] = sentinel;
  }
  onAudioPath("processing call", [&] { instance.process(offset, count); });
  if (!instance.guardsIntact()) finding("processing wrote past the end of a pin buffer");
  for (float* samples : outputs) {
    uint32_t bits;
    if (before >= 0) {
      // The sentinel is compared by its bit pattern, not as a float, so the check does not depend
      // on how float comparison treats this value.
      std::memcpy(&bits, &samples[before], sizeof bits);
      if (bits != kSentinelBits) finding("processing wrote the sample before its block");
    }
    if (after < kCapacity) {
      std::memcpy(&bits, &samples[after], sizeof bits);
      if (bits != kSentinelBits) finding("processing wrote the sample after its block");
    }
  }
}

void dispatchOther(host::HostInstance& instance, Bytes& in) {
  static const int32_t opcodes[] = {4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 22, 100, -1, INT_MIN};
  const uint8_t selector = in.u8();
  // Selectors 0 to 239 pick a listed opcode; 240 to 255 read any 32-bit opcode.
  const int32_t opcode = selector < 240 ? opcodes[selector % (sizeof opcodes / sizeof opcodes[0])]
                                        : static_cast<int32_t>(in.u32());
  // Opcodes from Open to SetBlockSize are issued only through the host's own methods in cases 2 to
  // 4. GetPinProperties is exercised by describePin.
  if (opcode >= DispatcherOpcode::Open && opcode <= DispatcherOpcode::SetBlockSize)
    return;  // the host's own calls, below
  if (opcode == DispatcherOpcode::GetPinProperties) return;
  // ptr is half the time a zeroed 256-byte scratch area the module may write into, and half the
  // time null.
  uint8_t scratch[256] = {};
  const int32_t index = in.integer();
  const int32_t value = in.integer();
  void* ptr = in.u8() % 2 == 0 ? scratch : nullptr;
  const int32_t result = instance.dispatch(opcode, index, value, ptr, in.value());
  // This opcode's result is read as the address of a ProcessDescription. Its process function must
  // be the same code as the record's processFunction.
  if (opcode == DispatcherOpcode::DescribeProcessFunction) {
    const auto* description =
        reinterpret_cast<const ProcessDescription*>(static_cast<intptr_t>(result));
    if (description == nullptr || description->processFunctionRef == nullptr ||
        description->processFunctionRef->code != instance.record()->processFunction) {
      finding("DescribeProcessFunction does not name record word 6");
    }
  } else if (result != 0) {
    finding("a dispatcher opcode without behaviour answered other than 0");
  }
}

void describePin(host::HostInstance& instance, Bytes& in) {
  // When the first byte is below 200, a second byte gives an index from -2 to 9, around the valid
  // pins. Otherwise any integer is used. For example, bytes 5 and 0 give index -2.
  const int32_t index = in.u8() < 200 ? static_cast<int32_t>(in.u8() % 12) - 2 : in.integer();
  PinProperties properties{};
  // One call in eight passes a null record, which the module must refuse.
  const bool withRecord = in.u8() % 8 != 0;
  const int32_t result = instance.dispatch(DispatcherOpcode::GetPinProperties, index, 0,
                                           withRecord ? &properties : nullptr);
  if (result != 0 && result != 1) finding("GetPinProperties answered other than 0 or 1");
}

void sendEvent(host::HostInstance& instance, Bytes& in) {
  HostEvent event{};
  const uint8_t selector = in.u8();
  // Selectors 0 to 199 make a pin status change: in 240 of 256 cases the pin is -1 to 15 and the
  // status 0 to 3, otherwise any integer.
  if (selector < 200) {
    event.type = HostEventType::PinStatusChange;
    event.argD = in.u8() < 240 ? static_cast<int32_t>(in.u8() % (kMaxPins + 3)) - 1 : in.integer();
    event.argB = in.u8() < 240 ? in.u8() % 4 : in.integer();
  } else {
    // Selectors 200 to 229 give Event2 and 230 to 255 an arbitrary type. RoutineCall and
    // PinStatusChange are turned into Event2, so raw events never carry those two types.
    event.type = selector < 230 ? HostEventType::Event2 : static_cast<int32_t>(in.u32());
    if (event.type == HostEventType::RoutineCall || event.type == HostEventType::PinStatusChange)
      event.type = HostEventType::Event2;
    event.argA = static_cast<int32_t>(in.u32());
    event.argB = static_cast<int32_t>(in.u32());
    event.argC = static_cast<int32_t>(in.u32());
    event.argD = static_cast<int32_t>(in.u32());
  }
  // Both ways of delivering an event are held to the audio-path rules.
  onAudioPath("event", [&] {
    if (event.type == HostEventType::PinStatusChange) {
      instance.sendPinStatus(event.argD, event.argB);
    } else {
      instance.sendEvent(event);
    }
  });
}

void callExports(host::ModuleLibrary& library, Bytes& in) {
  ModuleProperties properties{};
  const int32_t index = in.integer();
  const int32_t result = library.getModuleProperties(index, &properties);
  // The version is checked whatever the result, so it must be written even when the index is
  // refused.
  if (properties.interfaceVersion != kInterfaceVersion) finding("interface version not written");
  // Only index 0 may answer 1; every other index must answer something other than 1.
  if ((index == 0) != (result == 1)) finding("getModuleProperties answered wrongly");
  const int32_t moduleIndex = in.integer();
  const int32_t objectKind = in.integer();
  HostModuleRecord* record = library.makeModule(moduleIndex, objectKind, nullptr, 0);
  // Without a callback, makeModule must succeed exactly for module 0, kind 1, and refuse every
  // other pair.
  const bool valid = moduleIndex == 0 && objectKind == 1;
  if (record != nullptr && !valid) finding("makeModule did not refuse");
  if (record == nullptr && valid) finding("makeModule refused module 0, kind 1");
  // A record that was made is closed through its own dispatcher.
  if (record != nullptr) record->dispatcher(record, DispatcherOpcode::Close, 0, 0, nullptr, 0.0f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* paths[2] = {BIQUAD_CASCADE_LIBRARY, STEP_QUANTIZER_LIBRARY};
  // A library that fails to load ends the process with status 1, so no input ever runs without
  // both libraries.
  for (int k = 0; k < 2; ++k) {
    std::string error;
    libraries[k] = host::ModuleLibrary::load(paths[k], &error).release();
    if (libraries[k] == nullptr) {
      std::fprintf(stderr, "interface_fuzzer: %s\n", error.c_str());
      std::exit(1);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  // An even first byte picks the biquad cascade and an odd one the step quantizer; the choice
  // holds for the whole input.
  host::ModuleLibrary& library = *libraries[in.u8() % 2];
  std::vector<std::unique_ptr<host::HostInstance>> instances;
  for (int operation = 0; operation < kMaxOperations && !in.empty(); ++operation) {
    // Op 0 creates an instance and op 12 calls the exports; both work with no instance live. Ops 1
    // to 11 and 13 act on a chosen instance.
    const uint8_t op = in.u8() % 14;
    if (op == 0) {
      if (instances.size() >= kMaxInstances) continue;
      host::InstanceOptions options;
      const uint8_t pins = in.u8();
      // Pin bytes below 192 (three in four) give -1; the rest give an explicit count from 0 to 14.
      options.pinCount = pins < 192 ? -1 : pins % (kMaxPins + 1);
      // One instance in eight is created without a host callback.
      options.withCallback = in.u8() % 8 != 0;
      options.bufferCapacity = kCapacity;
      options.logCapacity = 64;
      std::string error;
      auto instance = host::HostInstance::create(library, options, &error);
      // finding aborts, so a null instance is never pushed.
      if (!instance) finding("makeModule refused a plain instance");
      instances.push_back(std::move(instance));
      continue;
    }
    if (op == 12) {
      callExports(library, in);
      continue;
    }
    // The instance-selecting byte is not read while no instance exists.
    if (instances.empty()) continue;
    const size_t which = in.u8() % instances.size();
    host::HostInstance& instance = *instances[which];
    switch (op) {
      case 1:
        instance.close();
        // Erasing destroys the instance, so the instance reference is not used after this.
        instances.erase(instances.begin() + static_cast<ptrdiff_t>(which));
        break;
      case 2:
        instance.open();
        break;
      case 3:
        instance.setSampleRate(in.value());
        break;
      case 4:
        instance.setBlockSize(in.integer());
        break;
      case 5:
        dispatchOther(instance, in);
        break;
      case 6:
        describePin(instance, in);
        break;
      case 7:
      case 8:
        sendEvent(instance, in);
        break;
      case 9: {
        // The pin ranges from 0 to pinCount, so one index past the last pin is also tried; with no
        // pins the modulo is 1 and pin 0 is used.
        const int32_t pin = in.u8() % (instance.pinCount() + 1);
        // The integer is cut to 16 bits. For example, 65535 and INT_MAX both become -1, and
        // INT_MIN becomes 0.
        instance.setListValue(pin, static_cast<int16_t>(in.integer()));
        if (in.u8() % 2 == 0) {
          onAudioPath("event", [&] { instance.sendPinStatus(pin, PinStatus::SingleChange); });
        }
        break;
      }
      case 10:
        fillInput(instance, in);
        break;
      case 11:
        processBlock(instance, in);
        break;
      default:
        // Reached only by op 13.
        instance.wake();
        break;
    }
  }
  return 0;
}
