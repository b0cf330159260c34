// The stand-in host's view of one module instance: creates it, reads its pin descriptions,
// creates and wires the pins (one sample buffer per Audio pin, item numbers for List pins),
// answers every callback request, delivers events and drives processing calls.
//
// Requests from the module are answered without allocating, so a test that counts heap
// operations while a block runs sees only the module's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/host_interface.h"
#include "host/module_library.h"

namespace host {

// A pin description as the module gave it with dispatcher opcode 6, texts copied.
struct PinDescription {
  int32_t descriptionIndex = 0;
  void* variable = nullptr;
  int32_t direction = 0;
  int32_t datatype = 0;
  int32_t flags = 0;
  std::string name;
  std::string defaultText;  // empty when the module gave none
  std::string rangeText;    // empty when the module gave none
  bool hasDefault = false;
  bool hasRange = false;

  bool numbered() const { return isNumbered(flags); }
  // A pin the host sets: an input or a setting carrying a List item or an Audio stream.
  bool isSettable() const {
    return direction != PinDirection::Out &&
           (datatype == PinDatatype::List || datatype == PinDatatype::Audio);
  }
  bool isAudioInput() const {
    return direction != PinDirection::Out && datatype == PinDatatype::Audio;
  }
  bool isAudioOutput() const {
    return direction == PinDirection::Out && datatype == PinDatatype::Audio;
  }
  // The items of a List pin's range text ("LP,HP" -> {"LP", "HP"}).
  std::vector<std::string> listItems() const;
  // The default as a number (0 when absent or not numeric).
  double defaultValue() const;
  // An Audio pin's range text read as numbers ("20000,10,20000,10"): their lowest and highest.
  // False when the pin has no such text or its numbers give no span.
  bool numericRange(double* lowest, double* highest) const;
};

// One request the module made through the host callback.
struct HostRequest {
  int32_t opcode;
  int32_t index;
  int32_t value;
  intptr_t ptr;
  float opt;
};

struct InstanceOptions {
  // Pins the host creates; -1 creates one per numbered description.
  int32_t pinCount = -1;
  // Samples each Audio pin buffer holds; startOffset + sampleCount may not exceed it.
  int32_t bufferCapacity = 8192;
  // Without a callback the module reaches no host at all.
  bool withCallback = true;
  // Requests kept in the log; later ones are counted but not stored.
  size_t logCapacity = 1 << 16;
};

class HostInstance {
 public:
  // Creates an instance of module 0; null with a reason in *error when makeModule refuses.
  static std::unique_ptr<HostInstance> create(ModuleLibrary& library, InstanceOptions options,
                                              std::string* error);
  ~HostInstance();
  HostInstance(const HostInstance&) = delete;
  HostInstance& operator=(const HostInstance&) = delete;

  HostModuleRecord* record() const { return moduleRecord; }
  ModuleLibrary& library() const { return moduleLibrary; }
  int32_t dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr,
                   float opt = 0.0f);

  // --- lifecycle -------------------------------------------------------------------------------
  void setSampleRate(float rate);
  void setBlockSize(int32_t size);
  float sampleRate() const { return hostSampleRate; }
  int32_t blockSize() const { return hostBlockSize; }
  void open();
  // Sends Close; the module frees itself and the instance can no longer be used.
  void close();
  bool isOpen() const { return opened; }
  bool isClosed() const { return moduleRecord == nullptr; }

  // --- pins --------------------------------------------------------------------------------------
  const std::vector<PinDescription>& descriptions() const { return pinDescriptions; }
  int32_t pinCount() const { return static_cast<int32_t>(pins.size()); }
  // The description behind host pin `pin`, or null for a pin no description covers.
  const PinDescription* pinDescription(int32_t pin) const;
  // Host pin number of the first pin with that name, or -1.
  int32_t findPin(const std::string& name) const;
  // The sample buffer of an Audio pin, or null.
  float* buffer(int32_t pin) const;
  int32_t bufferCapacity() const { return capacity; }
  // Fills an Audio pin's buffer with one value.
  void fill(int32_t pin, float value);
  // Writes an item number into a List pin's value.
  void setListValue(int32_t pin, int16_t item);
  int16_t listValue(int32_t pin) const;
  // Delivers a pin status event (event type 0) and wakes a sleeping instance.
  void sendPinStatus(int32_t pin, int32_t status);
  void sendEvent(const HostEvent& event);
  // The status the module last sent for `pin` (-1 if none).
  int32_t reportedStatus(int32_t pin) const;

  // --- processing --------------------------------------------------------------------------------
  // Calls the current routine (record word 6) unless the module asked for sleep; returns whether
  // it was called. The sample clock advances by sampleCount (when positive) either way.
  bool process(int32_t startOffset, int32_t sampleCount);
  ProcessRoutine currentRoutine() const;
  bool sleeping() const { return asleep; }
  void wake() { asleep = false; }
  uint32_t sampleClock() const { return clock; }
  int64_t processCalls() const { return calls; }
  int64_t sleptCalls() const { return slept; }

  // --- what the module asked ---------------------------------------------------------------------
  const std::vector<HostRequest>& requests() const { return log; }
  size_t countRequests(int32_t opcode) const;
  void clearRequests() { log.clear(); }
  // Whether every Audio buffer's guard area past its capacity is untouched.
  bool guardsIntact() const;

 private:
  struct HostPin {
    int32_t description = -1;  // index into pinDescriptions, -1 when none covers the pin
    int32_t datatype = -1;
    std::unique_ptr<float[]> storage;  // Audio pins: capacity + guard samples
    int32_t reportedStatus = -1;
    uint32_t valueWord = 0;  // answer to GetPinValueStorage for non-Audio pins
  };

  HostInstance(ModuleLibrary& library, InstanceOptions options);
  static int32_t callback(HostModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                          void* ptr, float opt);
  int32_t answer(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);
  void readDescriptions();
  void createPins(int32_t count);

  ModuleLibrary& moduleLibrary;
  InstanceOptions instanceOptions;
  HostModuleRecord* moduleRecord = nullptr;
  std::vector<PinDescription> pinDescriptions;
  std::vector<HostPin> pins;
  std::vector<HostRequest> log;
  int32_t capacity;
  float hostSampleRate = 44100.0f;
  int32_t hostBlockSize = 1024;
  bool opened = false;
  bool asleep = false;
  uint32_t clock = 0;
  int64_t calls = 0;
  int64_t slept = 0;
};

// Number of guard samples after each Audio buffer.
constexpr int32_t kGuardSamples = 16;

}  // namespace host
