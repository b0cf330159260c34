// The binary interface between a module library and the host that loads it.
//
// Every record here is plain data made of 32-bit words (the interface is a 32-bit one:
// addresses fill one word). The static_asserts pin each size and field offset, so a layout
// slip fails the build instead of corrupting a host's memory.
//
// The codes that travel in these words are grouped by kind in namespaces (PinStatus::Streaming,
// DispatcherOpcode::Open) so their names stay out of the global scope; each is a plain enum with
// int32_t as its type, so a code stores into a record word and compares with one without casts.
//
// Calling convention: every function that crosses the boundary is a plain C function with the
// platform's default convention (the caller removes the arguments). Nothing throws across it and
// no errors are reported other than the refusals documented at each entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pin_status.h"

#if !defined(__i386__)
#error "The host interface is 32-bit: build with -m32."
#endif

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// The interface version every library of this framework reports.
constexpr int32_t kInterfaceVersion = 2230;

struct HostModuleRecord;

// Host callback: (record, opcode, index, value, ptr, opt) -> word.
// [module calls it, on whichever thread the host called into the module]
// The module always passes its own record first, so the host identifies the instance by it.
using HostCallback = int32_t (*)(HostModuleRecord* record, int32_t opcode, int32_t index,
                                 int32_t value, void* ptr, float opt);

// Dispatcher entry, record word 5: (record, opcode, index, value, ptr, opt) -> int.
// [host calls it; never concurrently with another call into the same instance]
using DispatcherEntry = int32_t (*)(HostModuleRecord* record, int32_t opcode, int32_t index,
                                    int32_t value, void* ptr, float opt);

struct HostEvent;

// Event entry, record word 7: (object, event). The first argument is the record's `object`
// word, not the record. [host calls it between processing calls]
using EventEntry = void (*)(void* object, const HostEvent* event);

// Processing routine, record word 6: (object, startOffset, sampleCount).
// [host calls it, audio thread, after Open] `startOffset` indexes the first sample of the block in
// every pin buffer; a `sampleCount` of 0 or less must be harmless. The host re-reads word 6 before
// every call, since the module may switch routines at any time.
using ProcessRoutine = void (*)(void* object, int32_t startOffset, int32_t sampleCount);

// Filled by getModuleProperties into storage the host owns. The strings are constant text of the
// library and stay valid while it is loaded.
struct ModuleProperties {
  const char* identifier;    // "prefix", separator, "name"; written only for module index 0
  const char* displayName;   // written only for module index 0
  const char* aboutText;     // lines separated by line feeds; written only for module index 0
  uint32_t unusedA;          // never written: left as the host gave it
  uint32_t unusedB;          // never written: left as the host gave it
  int32_t interfaceVersion;  // always written (kInterfaceVersion), before the index is checked
};
static_assert(sizeof(ModuleProperties) == 24);
static_assert(offsetof(ModuleProperties, identifier) == 0);
static_assert(offsetof(ModuleProperties, displayName) == 4);
static_assert(offsetof(ModuleProperties, aboutText) == 8);
static_assert(offsetof(ModuleProperties, unusedA) == 12);
static_assert(offsetof(ModuleProperties, unusedB) == 16);
static_assert(offsetof(ModuleProperties, interfaceVersion) == 20);

// Twelve words embedded in every module object, living exactly as long as it. makeModule hands
// its address to the host, which reaches the instance only through words 5, 6 and 7. Only word 6
// changes after construction.
struct HostModuleRecord {
  uint32_t magic;                  // identification word of the library
  uint32_t formatWord;             // 1
  int32_t hostValue;               // makeModule's fourth argument; the library never reads it
  void* object;                    // the module object containing this record
  uint32_t reservedA;              // 0
  DispatcherEntry dispatcher;      // dispatcher entry
  ProcessRoutine processFunction;  // current processing routine
  EventEntry eventEntry;           // event entry
  uint32_t reservedB[4];           // 0
};
static_assert(sizeof(HostModuleRecord) == 48);
static_assert(offsetof(HostModuleRecord, magic) == 0);
static_assert(offsetof(HostModuleRecord, formatWord) == 4);
static_assert(offsetof(HostModuleRecord, hostValue) == 8);
static_assert(offsetof(HostModuleRecord, object) == 12);
static_assert(offsetof(HostModuleRecord, reservedA) == 16);
static_assert(offsetof(HostModuleRecord, dispatcher) == 20);
static_assert(offsetof(HostModuleRecord, processFunction) == 24);
static_assert(offsetof(HostModuleRecord, eventEntry) == 28);
static_assert(offsetof(HostModuleRecord, reservedB) == 32);

// A reference to a processing routine, four words. `code` null is a null reference.
struct ProcessFunction {
  ProcessRoutine code;
  int32_t objectAdjust;  // added to the object's address before the call; 0 in every module
  int32_t extraA;        // 0 in every module
  int32_t extraB;        // 0 in every module
};
static_assert(sizeof(ProcessFunction) == 16);
static_assert(offsetof(ProcessFunction, code) == 0);
static_assert(offsetof(ProcessFunction, objectAdjust) == 4);
static_assert(offsetof(ProcessFunction, extraA) == 8);
static_assert(offsetof(ProcessFunction, extraB) == 12);

// Library-wide answer of dispatcher opcode 13 (DescribeProcessFunction). Rewritten by every such
// call on any instance and valid only until the next one.
struct ProcessDescription {
  int32_t kind;                               // 1
  int32_t referenceSize;                      // 16, sizeof(ProcessFunction)
  const ProcessFunction* processFunctionRef;  // the called instance's current reference
  int32_t reserved;                           // 0
};
static_assert(sizeof(ProcessDescription) == 16);
static_assert(offsetof(ProcessDescription, processFunctionRef) == 8);

// The record passed to the event entry, owned by the host. The framework reads these five words.
struct HostEvent {
  int32_t argA;  // type 2: first argument of onEvent2
  int32_t type;  // HostEventType
  int32_t argB;  // type 0: the new PinStatus; type 2: second argument of onEvent2
  int32_t argC;  // type 2: third argument of onEvent2 (low 16 bits)
  int32_t argD;  // type 0: the pin number; type 21: code address of a routine (object) -> void
};
static_assert(sizeof(HostEvent) == 20);
static_assert(offsetof(HostEvent, argA) == 0);
static_assert(offsetof(HostEvent, type) == 4);
static_assert(offsetof(HostEvent, argB) == 8);
static_assert(offsetof(HostEvent, argC) == 12);
static_assert(offsetof(HostEvent, argD) == 16);

namespace HostEventType {
enum Code : int32_t {
  PinStatusChange = 0,
  Event2 = 2,
  RoutineCall = 21,
};
}  // namespace HostEventType

// The routine named by a RoutineCall event: called with the object, its result ignored.
using ModuleRoutine = void (*)(void* object);

// Dispatcher opcodes. Any opcode not listed (and every opcode above DescribeProcessFunction,
// compared unsigned) does nothing and returns 0.
namespace DispatcherOpcode {
enum Code : int32_t {
  Open = 0,                      // -> 0. [host, before the first block; may be repeated]
  Close = 1,                     // -> 1. The object destroys itself: the record is gone after.
  SetSampleRate = 2,             // opt = rate in Hz -> 0. Read by the module at its next Open.
  SetBlockSize = 3,              // value = block size in samples -> 0.
  GetPinProperties = 6,          // index, ptr = host-owned PinProperties -> 1 if described, else 0
  Dispatch8 = 8,                 // index -> 0
  Dispatch12 = 12,               // value, index, ptr -> 0
  DescribeProcessFunction = 13,  // -> address of the library-wide ProcessDescription
};
}  // namespace DispatcherOpcode

// Requests a module makes through the HostCallback. Arguments not named are 0 (opt 0.0).
namespace HostOpcode {
enum Code : int32_t {
  SendPinStatus = 0,       // index = pin, value = PinStatus, ptr = sample clock; result ignored
  GetSampleClock = 3,      // -> the host's sample clock (32-bit)
  GetPinValueStorage = 7,  // index = pin -> the value word of a pin without module variable
  RequestSleep = 10,       // stop calling the processing routine for now; result ignored
  QueryHostBuffer = 11,    // ptr = a 100-byte writable area; neither it nor the result is used
  GetPinCount = 14,        // -> number of pins the host created (0 or less: no pin table)
  ProcessFunctionChanged = 22,  // the host takes record word 6 for its next call; result ignored
};
}  // namespace HostOpcode

namespace PinDirection {
enum Code : int32_t { In = 0, Out = 1, Setting = 3 };
}  // namespace PinDirection

// Data type codes. The comment gives the value storage a pin of that type gets when its
// description names no module variable.
namespace PinDatatype {
enum Code : int32_t {
  List = 0,     // 16-bit item number, starts at 0
  Byte8 = 4,    // 8-bit, starts at 0
  Audio = 5,    // one word from the host (GetPinValueStorage): the sample buffer's address
  Word32A = 6,  // 32-bit, starts at 0
  Word32B = 8,  // 32-bit, starts at 0
};
}  // namespace PinDatatype

enum PinFlag : int32_t {
  PinFlagRepeatable = 0x8,    // on the last description: covers every extra host pin
  PinFlagUnnumbered = 0x400,  // the description takes no host pin number...
  PinFlagNumbered = 0x8000,   // ...unless this is set too
};

// One pin description, filled by a module's getPinProperties into a record the caller owns.
// A module writes only the words it needs; strings are constant text of the library.
struct PinProperties {
  void* variable;     // module field holding the pin's value, or null
  int32_t direction;  // PinDirection
  int32_t datatype;   // PinDatatype
  const char* name;
  const char* defaultText;  // e.g. "0", "1000", or null
  const char* rangeText;    // numeric range, or for List pins the items "A,B,C" (item k = value k)
  int32_t flags;            // PinFlag bits; others are passed to the host uninterpreted
  int32_t reserved;         // written by no module
};
static_assert(sizeof(PinProperties) == 32);
static_assert(offsetof(PinProperties, variable) == 0);
static_assert(offsetof(PinProperties, direction) == 4);
static_assert(offsetof(PinProperties, datatype) == 8);
static_assert(offsetof(PinProperties, name) == 12);
static_assert(offsetof(PinProperties, defaultText) == 16);
static_assert(offsetof(PinProperties, rangeText) == 20);
static_assert(offsetof(PinProperties, flags) == 24);
static_assert(offsetof(PinProperties, reserved) == 28);

// A description takes a host pin number unless it is unnumbered without the cancelling flag.
constexpr bool isNumbered(int32_t flags) {
  return (flags & PinFlagUnnumbered) == 0 || (flags & PinFlagNumbered) != 0;
}

// Size of the area a module passes with QueryHostBuffer.
constexpr int32_t kHostBufferSize = 100;

// The two exports.
// getModuleProperties [host, any time while loaded]: writes interfaceVersion first; for an index
// other than 0 returns 0 and writes nothing else; else writes the three texts and returns 1.
using GetModulePropertiesFunction = int32_t (*)(int32_t moduleIndex, ModuleProperties* properties);
// makeModule [host]: returns the record of a new instance, or null for a module index other than
// 0, an object kind other than 1, or when the object cannot be allocated.
using MakeModuleFunction = HostModuleRecord* (*)(int32_t moduleIndex, int32_t objectKind,
                                                 HostCallback hostCallback, int32_t hostValue);
constexpr const char* kGetModulePropertiesName = "getModuleProperties";
constexpr const char* kMakeModuleName = "makeModule";
