// What the project's own 64-bit LV2 hosts (the test hosts in tests/lv2/host64, the benchmarks in
// bench/) offer a plug-in: a URID map and unmap, the block length as options, a log and a
// worker. One copy, so that every host of ours offers the same things the same way.
//
// Each object hands the plug-in pointers into itself, so none of them may be copied or moved
// while an instance that was given its feature lives.
#pragma once

#include <stdarg.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "lv2/buf-size/buf-size.h"
#include "lv2/core/lv2.h"
#include "lv2/log/log.h"
#include "lv2/options/options.h"
#include "lv2/urid/urid.h"
#include "lv2/worker/worker.h"

namespace lv2host {

// URIDs handed out from 1 in the order their URIs are first asked for. Plug-ins map while they
// are instantiated, not in run(), and map a few dozen URIs at most, so a scan is enough. A deque
// keeps every string where it is, so an unmapped URI stays valid as more are mapped.
class UridMap {
 public:
  UridMap() = default;
  UridMap(const UridMap&) = delete;
  UridMap& operator=(const UridMap&) = delete;

  LV2_URID map(const char* uri) {
    for (size_t k = 0; k < uris.size(); ++k) {
      if (uris[k] == uri) return static_cast<LV2_URID>(k + 1);
    }
    uris.emplace_back(uri);
    return static_cast<LV2_URID>(uris.size());
  }

  const char* unmap(LV2_URID urid) const {
    return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
  }

  const LV2_Feature* mapFeature() const { return &mapFeatureEntry; }
  const LV2_Feature* unmapFeature() const { return &unmapFeatureEntry; }

 private:
  static LV2_URID mapThrough(LV2_URID_Map_Handle handle, const char* uri) {
    return static_cast<UridMap*>(handle)->map(uri);
  }
  static const char* unmapThrough(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    return static_cast<const UridMap*>(handle)->unmap(urid);
  }

  std::deque<std::string> uris;
  LV2_URID_Map mapData{this, mapThrough};
  LV2_URID_Unmap unmapData{this, unmapThrough};
  LV2_Feature mapFeatureEntry{LV2_URID__map, &mapData};
  LV2_Feature unmapFeatureEntry{LV2_URID__unmap, &unmapData};
};

// The block length announced through the options feature: buf-size's nominal length and, when
// `maximum` is not 0, its maximum.
class BlockLengthOptions {
 public:
  BlockLengthOptions(UridMap& urids, int32_t nominal, int32_t maximum = 0)
      : nominalLength(nominal), maximumLength(maximum) {
    const LV2_URID intType = urids.map("http://lv2plug.in/ns/ext/atom#Int");
    size_t count = 0;
    options[count++] = {LV2_OPTIONS_INSTANCE, 0,       urids.map(LV2_BUF_SIZE__nominalBlockLength),
                        sizeof(int32_t),      intType, &nominalLength};
    if (maximum != 0) {
      options[count++] = {LV2_OPTIONS_INSTANCE, 0,       urids.map(LV2_BUF_SIZE__maxBlockLength),
                          sizeof(int32_t),      intType, &maximumLength};
    }
    options[count] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
  }
  BlockLengthOptions(const BlockLengthOptions&) = delete;
  BlockLengthOptions& operator=(const BlockLengthOptions&) = delete;

  const LV2_Feature* feature() const { return &featureEntry; }

 private:
  int32_t nominalLength, maximumLength;
  LV2_Options_Option options[3];
  LV2_Feature featureEntry{LV2_OPTIONS__options, options};
};

// A log that writes every entry to `out` behind `prefix`, flushed at once, so that whoever reads
// the host's output sees an entry while the host still runs. An entry longer than 1 KB is cut.
class Log {
 public:
  Log(FILE* out, const char* prefix) : out(out), prefix(prefix) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const LV2_Feature* feature() const { return &featureEntry; }

 private:
  static int printfThrough(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = vprintfThrough(handle, type, format, arguments);
    va_end(arguments);
    return written;
  }
  static int vprintfThrough(LV2_Log_Handle handle, LV2_URID, const char* format,
                            va_list arguments) {
    const Log& log = *static_cast<const Log*>(handle);
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    const int written = std::fprintf(log.out, "%s%s", log.prefix, text);
    std::fflush(log.out);
    return written;
  }

  FILE* out;
  const char* prefix;
  LV2_Log_Log logData{this, printfThrough, vprintfThrough};
  LV2_Feature featureEntry{LV2_LOG__log, &logData};
};

// The worker, in the host's one thread: what run() schedules is copied into a fixed store (no
// allocation on the audio path; a request that does not fit is refused with NO_SPACE, as the
// interface allows), and `runPending`, called between two run calls, does the work and hands the
// responses back as a worker thread and the next audio cycle would.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const LV2_Feature* feature() const { return &featureEntry; }

  // The instance the work is for, and its worker interface (null: requests are dropped).
  void attach(LV2_Handle handle, const LV2_Worker_Interface* workerInterface) {
    instance = handle;
    interface = workerInterface;
  }

  bool pending() const { return requests.used != 0; }

  void runPending() {
    if (interface != nullptr) {
      requests.forEach([this](uint32_t size, const void* data) {
        interface->work(instance, respondThrough, this, size, data);
      });
      responses.forEach([this](uint32_t size, const void* data) {
        if (interface->work_response != nullptr) interface->work_response(instance, size, data);
      });
      if (interface->end_run != nullptr) interface->end_run(instance);
    }
    requests.used = 0;
    responses.used = 0;
  }

 private:
  // Messages one after the other, each its size in a header of 8 bytes and then its bytes,
  // padded to 8, so that every message starts aligned for any type a plug-in sends.
  struct Queue {
    static constexpr size_t kCapacity = 8192;
    static constexpr size_t kHeader = 8;
    alignas(8) unsigned char bytes[kCapacity];
    size_t used = 0;

    static size_t step(uint32_t size) { return kHeader + ((size + size_t{7}) & ~size_t{7}); }

    bool push(uint32_t size, const void* data) {
      if (used + step(size) > kCapacity) return false;
      std::memcpy(bytes + used, &size, sizeof size);
      if (size != 0) std::memcpy(bytes + used + kHeader, data, size);
      used += step(size);
      return true;
    }

    template <class Visit>
    void forEach(Visit visit) const {
      for (size_t at = 0; at < used;) {
        uint32_t size;
        std::memcpy(&size, bytes + at, sizeof size);
        visit(size, bytes + at + kHeader);
        at += step(size);
      }
    }
  };

  static LV2_Worker_Status scheduleThrough(LV2_Worker_Schedule_Handle handle, uint32_t size,
                                           const void* data) {
    return static_cast<Worker*>(handle)->requests.push(size, data) ? LV2_WORKER_SUCCESS
                                                                   : LV2_WORKER_ERR_NO_SPACE;
  }
  static LV2_Worker_Status respondThrough(LV2_Worker_Respond_Handle handle, uint32_t size,
                                          const void* data) {
    return static_cast<Worker*>(handle)->responses.push(size, data) ? LV2_WORKER_SUCCESS
                                                                    : LV2_WORKER_ERR_NO_SPACE;
  }

  LV2_Handle instance = nullptr;
  const LV2_Worker_Interface* interface = nullptr;
  Queue requests, responses;
  LV2_Worker_Schedule scheduleData{this, scheduleThrough};
  LV2_Feature featureEntry{LV2_WORKER__schedule, &scheduleData};
};

}  // namespace lv2host
