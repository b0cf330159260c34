// The base class of every module object: turns the host's dispatcher opcodes and events into
// virtual operations with harmless defaults, owns the instance's record, pin table and current
// processing routine, and offers the services a running module needs (callHost,
// setProcessFunction, pinAt).
//
// Each module library provides the three library hooks below; the framework's exports use them.
#pragma once

#include <cstdint>
#include <new>

#include "host_interface.h"
#include "pin.h"

class ModuleBase;

namespace library {
// Identification word written into every record of this library.
extern const uint32_t kMagic;
// Writes the module's three identity texts (the module class's describeModule).
bool describeModule(ModuleProperties* properties) noexcept;
// Allocates and constructs the library's module object; null when allocation fails.
ModuleBase* createModule(HostCallback hostCallback, int32_t hostValue) noexcept;
// The library's own handle: its base address as the dynamic loader reports it. Set at load time.
extern void* handle;
}  // namespace library

// The routine every instance starts with: does nothing.
void emptyProcess(void* object, int32_t startOffset, int32_t sampleCount) noexcept;

constexpr bool operator==(const ProcessFunction& a, const ProcessFunction& b) {
  if (a.code != b.code) return false;
  return a.code == nullptr ||
         (a.objectAdjust == b.objectAdjust && a.extraA == b.extraA && a.extraB == b.extraB);
}
constexpr bool operator!=(const ProcessFunction& a, const ProcessFunction& b) { return !(a == b); }

// A reference to one of a module's own routines (the other three words 0).
constexpr ProcessFunction processFunction(ProcessRoutine code) { return {code, 0, 0, 0}; }

class ModuleBase {
 public:
  ModuleBase(HostCallback hostCallback, int32_t hostValue) noexcept;
  ModuleBase(const ModuleBase&) = delete;
  ModuleBase& operator=(const ModuleBase&) = delete;

  // --- lifecycle ---
  // Releases the pin table. Dispatcher opcode Close destroys and frees the object.
  virtual ~ModuleBase();
  // Called with the pin whose status the host just stored.
  virtual void onPinStatusChange(Pin& pin) noexcept;
  virtual void handleEvent(const HostEvent* event) noexcept;
  virtual int32_t dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr,
                           float opt) noexcept;
  // Builds the pin table (a module's own open calls this). A repeated open replaces the table.
  virtual void open() noexcept;
  virtual void close() noexcept;
  virtual void reservedHook(int32_t, int32_t) noexcept;

  // --- sample rate and block size (stored only; a module reads them in its open) ---
  virtual void setSampleRate(float rate) noexcept;
  virtual void setBlockSize(int32_t size) noexcept;
  virtual float getSampleRate() noexcept;
  virtual int32_t getBlockSize() noexcept;

  // --- pins ---
  // Describes pin `index` into `properties` and returns true; for an index the module does not
  // describe (negative ones included) returns false and leaves the record untouched.
  virtual bool getPinProperties(int32_t index, PinProperties* properties) noexcept;

  // --- hooks nothing in these modules uses ---
  virtual bool reservedQueryA(int32_t) noexcept;
  virtual bool reservedQueryB(int32_t) noexcept;
  virtual void onDispatch8() noexcept;
  virtual void onDispatch8Index(int32_t index) noexcept;
  virtual void onEvent2(int32_t first, int32_t second, int16_t third) noexcept;
  virtual void onDispatch12(int32_t value, int32_t index, void* ptr) noexcept;

  // --- services ---
  // Sends a request to the host; yields 0 when the instance has no callback.
  int32_t callHost(int32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr,
                   float opt = 0.0f) noexcept;
  int32_t getSampleClock() noexcept { return callHost(HostOpcode::GetSampleClock); }
  // Installs a new current routine and tells the host, unless it equals the current one.
  void setProcessFunction(const ProcessFunction& function) noexcept;
  void setProcessFunction(ProcessRoutine code) noexcept {
    setProcessFunction(processFunction(code));
  }
  // The pin with that number, or null when the table has no such pin.
  Pin* pinAt(int32_t pinNumber) noexcept;
  // A missing pin reads as Static.
  int32_t pinStatus(int32_t pinNumber) noexcept;
  // Sends `status` for one of the module's pins with the current sample clock; a missing pin
  // sends nothing.
  void sendPinStatus(int32_t pinNumber, int32_t status) noexcept;

  int32_t pinCount() const noexcept { return pinTableCount; }
  HostModuleRecord* hostRecord() noexcept { return &record; }
  const ProcessFunction& currentProcessFunction() const noexcept { return processFunctionRef; }
  const ProcessDescription* describeProcessFunction() noexcept;

 private:
  void releasePinTable() noexcept;
  void buildPinTable() noexcept;

  HostCallback hostCallback;
  HostModuleRecord record;
  float sampleRate;
  int32_t blockSize;
  Pin* pinTable = nullptr;
  int32_t pinTableCount = 0;
  ProcessFunction processFunctionRef;
};

// The entry functions the record points at.
int32_t dispatcherEntry(HostModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                        void* ptr, float opt) noexcept;
void eventEntry(void* object, const HostEvent* event) noexcept;

// The usual library hook: a module class constructed with the host's callback and value.
template <class Module>
ModuleBase* createModuleOf(HostCallback hostCallback, int32_t hostValue) noexcept {
  return new (std::nothrow) Module(hostCallback, hostValue);
}
