// What a plug-in's ports make of a module's input pins, block by block: the one rule by which a
// bridged plug-in and a native one turn knobs, CV and audio into pin values, so that both forms
// behave alike under automation.
//
// - The main audio input streams into its pin as it is.
// - A control port holds its pin at its value in volts, constant for the call; a value that is
//   not finite is replaced by the last finite one (or the default), and a value outside the
//   port's range is held at its edge. Where a pin is read in different units in different modes
//   (Hz or pitch volts), each unit has a port of its own and the mode's List pin says which one
//   drives it.
// - A CV port adds to its pin's knob, in module samples (1.0 is 10 V, as on audio ports), the
//   way a modular input adds to its offset knob: while a block of CV holds a non-zero sample the
//   pin streams knob + CV; a block of zeros (nothing patched in, or a cable pulled) leaves the
//   knob alone in charge, constant.
// - A List port's value is rounded and held inside the list; lists of numbers carry the numbers
//   ("Filter Stages" 1 to 8) and the module receives the item.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/bundle_map.h"
#include "bridge/region.h"

namespace bridge {

// Whether a sample is a number, judged by its bits: no floating-point mode of the caller's (a
// denormals-are-zero flag, say) can change the answer.
inline bool isFiniteSample(float value) {
  uint32_t bits;
  __builtin_memcpy(&bits, &value, sizeof bits);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

// Copies `frames` samples from `in` to `out`, each one that is not finite as +0.0, as a host does
// before a plug-in's output reaches its buffers; returns how many were replaced. Four samples at
// a time, since it runs over every output sample of every block; judged by the bits, like
// isFiniteSample.
inline uint32_t copyFiniteSamples(const float* in, float* out, uint32_t frames) {
  const __m128i exponent = _mm_set1_epi32(0x7F800000);
  __m128i replacedPerLane = _mm_setzero_si128();
  size_t k = 0;
  for (; k + 4 <= frames; k += 4) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    const __m128i nonFinite = _mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_andnot_si128(nonFinite, bits));
    replacedPerLane = _mm_sub_epi32(replacedPerLane, nonFinite);  // a true lane is -1
  }
  uint32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), replacedPerLane);
  uint32_t replaced = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; k < frames; ++k) {
    const bool finite = isFiniteSample(in[k]);
    out[k] = finite ? in[k] : 0.0f;
    replaced += finite ? 0 : 1;
  }
  return replaced;
}

// Where one block's pin values go: the shared region's request fields, or the same shape in a
// native plug-in.
struct PinInputs {
  uint32_t* mode;               // PinMode per pin
  float* value;                 // volts (kPinConstant) or item (kPinItem)
  float (*samples)[kCapacity];  // module samples per pin (kPinStream)
};

class PortFeeds {
 public:
  explicit PortFeeds(const std::vector<PortMap>& ports);

  // The port's buffer or value; null: an input reads as its default, an output is skipped.
  void connect(uint32_t port, float* data) {
    if (port < connections.size()) connections[port] = data;
  }
  float* connection(uint32_t port) const {
    return port < connections.size() ? connections[port] : nullptr;
  }

  // Fills every fed pin for frames [offset, offset + frames) of the connected buffers (frames at
  // most kCapacity). No allocation, no lock.
  void feed(uint32_t offset, uint32_t frames, const PinInputs& pins);

  // Whether feed() would give every pin the mode and value of its last call, so that only the
  // streamed samples differ: no control or list port reads otherwise, and no CV port carries a
  // signal in these frames or did in the last call. Only reads the ports.
  bool sameAsLastBlock(uint32_t offset, uint32_t frames) const;
  // The streamed inputs' samples only, for frames that sameAsLastBlock() vouched for, to a
  // receiver that keeps the modes and values of the last feed().
  void feedStreams(uint32_t offset, uint32_t frames, const PinInputs& pins) const;

  // The output ports, each with the pin it carries.
  struct Output {
    uint32_t pin;
    uint32_t port;
  };
  const std::vector<Output>& outputs() const { return outputPorts; }

 private:
  struct Knob {
    uint32_t port;
    float defaultValue;
    float lastFinite;
    bool hasRange;
    float minimum;
    float maximum;
    int32_t selectorPin;  // -1: always
    uint32_t selectorItems;
  };
  struct PinFeed {
    uint32_t pin;
    PortKind kind;            // AudioIn, Control or List
    uint32_t port;            // AudioIn and List
    std::vector<Knob> knobs;  // Control: one per unit
    int32_t cvPort;           // Control: -1 when none
    uint32_t items;           // List
    int32_t firstItem;        // List
    float defaultValue;       // List
    float lastFinite;         // List
    float settled;            // Control: the knob's volts; List: the item
    bool cvStreamed = false;  // Control: its CV carried a signal in the last feed()
  };
  // A control or list port, by the bits of the value it held in the last block.
  struct WatchedPort {
    uint32_t port;
    float defaultValue;
    uint32_t lastBits;
  };

  // Whether any control or list port reads otherwise than in the last block. Knobs and lists
  // seldom move, and working out their values (a mode's unit, a range, rounding to an item) is
  // most of a short block's work here; ports that read the same give the same values.
  bool portsMoved();
  uint32_t bitsOf(const WatchedPort& watched) const;
  // Whether the feed's CV port carries a signal in these frames: a sample that is a number other
  // than 0 (an unconnected port carries none).
  bool cvCarriesSignal(const PinFeed& feed, uint32_t offset, uint32_t frames) const;
  void feedAudio(const PinFeed& feed, uint32_t offset, uint32_t frames,
                 const PinInputs& pins) const;
  // Works out every Control pin's knob volts and every List pin's item from the ports.
  void settle();
  float knobValue(Knob& knob);
  float listItem(PinFeed& feed);

  std::vector<float*> connections;
  std::vector<PinFeed> feeds;                 // List pins first: a knob's selector reads their item
  std::vector<uint32_t> audioFeeds, cvFeeds;  // the feeds of audio inputs, of knobs with CV
  std::vector<Output> outputPorts;
  std::vector<WatchedPort> watchedPorts;
  bool settledOnce = false;
  int32_t itemOf[kMaxPins];  // each List pin's item
};

}  // namespace bridge
