/*
 * Gives module objects their host-facing side. The constructor fills the record the host holds
 * with this object and the two entry functions. The host's dispatcher calls and events then reach
 * dispatch and handleEvent through dispatcherEntry and eventEntry, and those turn them into
 * virtual calls whose defaults do nothing. Open asks the host for its pin count and binds each
 * host pin to the module's numbered pin descriptions in order. The description returned for
 * DescribeProcessFunction is one object shared by every instance, and each call points it at the
 * caller's current routine.
 */
#include "module_base.h"

#include <cstring>
#include <new>

namespace {
// Shared by every instance of the library; valid until the next DescribeProcessFunction call.
ProcessDescription processDescription;

// Data type of host pins that no description covers: they get no value storage.
constexpr int32_t kUndescribedDatatype = -1;

// Largest pin table the framework asks the allocator for.
constexpr uint32_t kMaxPinTableBytes = 0x7FFFFFF0;
}  // namespace

void emptyProcess(void*, int32_t, int32_t) noexcept {}

ModuleBase::ModuleBase(HostCallback callback, int32_t hostValue) noexcept
    : hostCallback(callback), processFunctionRef{nullptr, 0, 0, 0} {
  // The record is cleared first, so every word not set below reads as zero to the host.
  std::memset(&record, 0, sizeof record);
  // The stored reference and the record's routine start out equal, so a later
  // setProcessFunction(emptyProcess) changes nothing and sends the host no message.
  processFunctionRef = processFunction(emptyProcess);
  record.magic = library::kMagic;
  record.processFunction = emptyProcess;
  record.eventEntry = eventEntry;
  record.hostValue = hostValue;
  record.dispatcher = dispatcherEntry;
  record.object = this;
  record.formatWord = 1;
  // These defaults hold until the host sends SetSampleRate or SetBlockSize.
  sampleRate = 44100.0f;
  blockSize = 1024;
}

ModuleBase::~ModuleBase() { releasePinTable(); }

void ModuleBase::onPinStatusChange(Pin&) noexcept {}

void ModuleBase::handleEvent(const HostEvent* event) noexcept {
  if (event == nullptr) return;
  switch (event->type) {
    case HostEventType::PinStatusChange:
      // A status for a pin this instance does not have (or before open) is ignored.
      if (Pin* pin = pinAt(event->argD)) pin->setStatus(event->argB);
      break;
    case HostEventType::Event2:
      onEvent2(event->argA, event->argB, static_cast<int16_t>(event->argC & 0xFFFF));
      break;
    case HostEventType::RoutineCall:
      // argD carries a routine's address as an integer, and the routine is called with this
      // instance.
      reinterpret_cast<ModuleRoutine>(static_cast<intptr_t>(event->argD))(this);
      break;
    default:
      break;
  }
}

int32_t ModuleBase::dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr,
                             float opt) noexcept {
  // Because the compare is unsigned, a negative opcode also fails this test and is refused: -1
  // becomes 0xFFFFFFFF.
  if (static_cast<uint32_t>(opcode) >
      static_cast<uint32_t>(DispatcherOpcode::DescribeProcessFunction))
    return 0;
  switch (opcode) {
    case DispatcherOpcode::Open:
      open();
      return 0;
    case DispatcherOpcode::Close:
      close();
      // The record is a member, so after this line it no longer exists; the host must not use it
      // again, and nothing after the delete touches a member.
      delete this;
      return 1;
    case DispatcherOpcode::SetSampleRate:
      setSampleRate(opt);
      return 0;
    case DispatcherOpcode::SetBlockSize:
      setBlockSize(value);
      return 0;
    case DispatcherOpcode::GetPinProperties:
      // A host that passes no record gets a refusal rather than a write through null.
      if (ptr == nullptr) return 0;
      return getPinProperties(index, static_cast<PinProperties*>(ptr)) ? 1 : 0;
    case DispatcherOpcode::Dispatch8:
      onDispatch8();
      // The index hook runs only for positive indexes, after the plain hook.
      if (index > 0) onDispatch8Index(index);
      return 0;
    case DispatcherOpcode::Dispatch12:
      onDispatch12(value, index, ptr);
      return 0;
    case DispatcherOpcode::DescribeProcessFunction:
      // The shared description's address is returned as a 32-bit word, and the next
      // DescribeProcessFunction call from any instance overwrites what it holds.
      return static_cast<int32_t>(reinterpret_cast<intptr_t>(describeProcessFunction()));
    default:
      return 0;
  }
}

void ModuleBase::open() noexcept { buildPinTable(); }
void ModuleBase::close() noexcept {}
void ModuleBase::reservedHook(int32_t, int32_t) noexcept {}
void ModuleBase::setSampleRate(float rate) noexcept { sampleRate = rate; }
void ModuleBase::setBlockSize(int32_t size) noexcept { blockSize = size; }
float ModuleBase::getSampleRate() noexcept { return sampleRate; }
int32_t ModuleBase::getBlockSize() noexcept { return blockSize; }
bool ModuleBase::getPinProperties(int32_t, PinProperties*) noexcept { return false; }
bool ModuleBase::reservedQueryA(int32_t) noexcept { return false; }
bool ModuleBase::reservedQueryB(int32_t) noexcept { return false; }
void ModuleBase::onDispatch8() noexcept {}
void ModuleBase::onDispatch8Index(int32_t) noexcept {}
void ModuleBase::onEvent2(int32_t, int32_t, int16_t) noexcept {}
void ModuleBase::onDispatch12(int32_t, int32_t, void*) noexcept {}

int32_t ModuleBase::callHost(int32_t opcode, int32_t index, int32_t value, void* ptr,
                             float opt) noexcept {
  if (hostCallback == nullptr) return 0;
  // The host is handed this instance's record, whose hostValue tells it which instance is calling.
  return hostCallback(&record, opcode, index, value, ptr, opt);
}

void ModuleBase::setProcessFunction(const ProcessFunction& function) noexcept {
  // Equal code with null code counts as equal whatever the other three words hold; with non-null
  // code, all four words must match.
  if (function == processFunctionRef) return;
  processFunctionRef = function;
  record.processFunction = function.code;
  callHost(HostOpcode::ProcessFunctionChanged);
}

Pin* ModuleBase::pinAt(int32_t pinNumber) noexcept {
  if (pinTable == nullptr || pinNumber < 0 || pinNumber >= pinTableCount) return nullptr;
  return &pinTable[pinNumber];
}

int32_t ModuleBase::pinStatus(int32_t pinNumber) noexcept {
  const Pin* pin = pinAt(pinNumber);
  return pin != nullptr ? pin->status : PinStatus::Static;
}

void ModuleBase::sendPinStatus(int32_t pinNumber, int32_t status) noexcept {
  // The host is asked for the clock even when the pin turns out to be missing.
  const int32_t clock = getSampleClock();
  if (Pin* pin = pinAt(pinNumber)) pin->sendStatus(clock, status);
}

const ProcessDescription* ModuleBase::describeProcessFunction() noexcept {
  processDescription.kind = 1;
  processDescription.referenceSize = sizeof(ProcessFunction);
  processDescription.processFunctionRef = &processFunctionRef;
  processDescription.reserved = 0;
  return &processDescription;
}

void ModuleBase::releasePinTable() noexcept {
  delete[] pinTable;
  // Resetting the pointer and the count keeps pinAt from reaching freed memory, and it makes a
  // second release harmless.
  pinTable = nullptr;
  pinTableCount = 0;
}

void ModuleBase::buildPinTable() noexcept {
  // The old table is dropped before the host is asked, so a failure below leaves no pins rather
  // than stale ones.
  releasePinTable();
  const int32_t count = callHost(HostOpcode::GetPinCount);
  if (count <= 0) return;
  // A table of 2 GiB or more cannot exist in a 32-bit process: refused like a failed allocation,
  // without handing the allocator a size that wraps around.
  if (static_cast<uint32_t>(count) > kMaxPinTableBytes / sizeof(Pin)) return;
  pinTable = new (std::nothrow) Pin[static_cast<uint32_t>(count)];
  if (pinTable == nullptr) return;  // out of memory: the instance runs without pins
  pinTableCount = count;
  // Host pins that no description reaches still know their module and number, so a status
  // event for one of them is harmless.
  for (int32_t n = 0; n < count; ++n) {
    pinTable[n].initialise(this, n, kUndescribedDatatype, nullptr);
  }

  PinProperties description;
  int32_t pinNumber = 0;
  int32_t descriptionIndex = 0;
  std::memset(&description, 0, sizeof description);
  bool described = getPinProperties(0, &description);
  // Only numbered descriptions use up a host pin. The walk stops at the first refused index or
  // once every host pin is bound. Example: with descriptions 0 numbered, 1 not, 2 numbered, index
  // 3 refused and a count of 4, pin 0 takes d0, pin 1 takes d2, and the walk ends with
  // descriptionIndex 3.
  while (described && pinNumber < count) {
    if (isNumbered(description.flags)) {
      pinTable[pinNumber].initialise(this, pinNumber, description.datatype, description.variable);
      ++pinNumber;
    }
    ++descriptionIndex;
    std::memset(&description, 0, sizeof description);
    described = getPinProperties(descriptionIndex, &description);
  }

  std::memset(&description, 0, sizeof description);
  // This reads the last accepted description again (index 2 in the example). The record is cleared
  // beforehand, so a refused index, -1 when nothing was described, leaves its flags zero.
  getPinProperties(descriptionIndex - 1, &description);
  if (!isNumbered(description.flags) || (description.flags & PinFlagRepeatable) == 0) return;
  for (; pinNumber < count; ++pinNumber) {
    // In the example, pins 2 and 3 take d2's data type with no variable, so Pin::initialise gives
    // them local storage.
    pinTable[pinNumber].initialise(this, pinNumber, description.datatype, nullptr);
  }
}

int32_t dispatcherEntry(HostModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                        void* ptr, float opt) noexcept {
  // record->object is the instance the constructor stored.
  return static_cast<ModuleBase*>(record->object)->dispatch(opcode, index, value, ptr, opt);
}

void eventEntry(void* object, const HostEvent* event) noexcept {
  static_cast<ModuleBase*>(object)->handleEvent(event);
}
