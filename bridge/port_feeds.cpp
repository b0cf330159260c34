/*
 * Turns a plug-in's connected port buffers into one block's pin modes, values and samples. The
 * constructor groups ports by pin into feeds, List feeds first, and records which control and list
 * ports to watch. feed() re-derives knob volts and list items through settle() only when a watched
 * port's bits changed, then writes every pin's mode and value or samples. When sameAsLastBlock()
 * holds, a caller may call feedStreams() instead, which rewrites only audio input samples and
 * relies on the receiver keeping the last modes and values.
 */
#include "bridge/port_feeds.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/volts.h"

namespace bridge {
// connections starts all null, so every input reads its default until connected; itemOf starts at
// -1, which no selector ever matches.
PortFeeds::PortFeeds(const std::vector<PortMap>& ports) : connections(ports.size(), nullptr) {
  for (int32_t& item : itemOf) item = -1;
  // Finds the feed already made for a pin or appends one, so several control ports and a CV port
  // on the same pin share one feed.
  auto feedOf = [this](uint32_t pin, PortKind kind) -> PinFeed& {
    for (PinFeed& feed : feeds) {
      if (feed.pin == pin) return feed;
    }
    feeds.push_back({pin, kind, 0, {}, -1, 0, 0, 0.0f, 0.0f, 0.0f});
    return feeds.back();
  };
  for (uint32_t index = 0; index < ports.size(); ++index) {
    const PortMap& port = ports[index];
    switch (port.kind) {
      case PortKind::AudioIn:
        feedOf(port.pin, PortKind::AudioIn).port = index;
        break;
      case PortKind::List: {
        PinFeed& feed = feedOf(port.pin, PortKind::List);
        feed.port = index;
        feed.items = port.items;
        feed.firstItem = port.firstItem;
        feed.defaultValue = feed.lastFinite = port.defaultValue;
        watchedPorts.push_back({index, port.defaultValue, 0});
        break;
      }
      case PortKind::Control:
        feedOf(port.pin, PortKind::Control)
            .knobs.push_back({index, port.defaultValue, port.defaultValue, port.hasRange,
                              port.minimum, port.maximum, port.selectorPin, port.selectorItems});
        watchedPorts.push_back({index, port.defaultValue, 0});
        break;
      case PortKind::Cv:
        // A CV port joins its pin's Control feed, creating it with no knobs if it comes first;
        // such a feed settles to 0 V.
        feedOf(port.pin, PortKind::Control).cvPort = static_cast<int32_t>(index);
        break;
      case PortKind::AudioOut:
        outputPorts.push_back({port.pin, index});
        break;
      case PortKind::None:
        break;
    }
  }
  // Lists first, so that a knob's selector sees this block's item.
  std::stable_sort(feeds.begin(), feeds.end(), [](const PinFeed& a, const PinFeed& b) {
    return a.kind == PortKind::List && b.kind != PortKind::List;
  });
  // Indexes are taken only after the sort, since the sort moves feeds.
  for (uint32_t index = 0; index < feeds.size(); ++index) {
    if (feeds[index].kind == PortKind::AudioIn) audioFeeds.push_back(index);
    if (feeds[index].kind == PortKind::Control && feeds[index].cvPort >= 0) {
      cvFeeds.push_back(index);
    }
  }
}

float PortFeeds::knobValue(Knob& knob) {
  const float* port = connections[knob.port];
  const float chosen = port != nullptr ? *port : knob.defaultValue;
  // A non-finite reading keeps the last finite value: with range 0 to 10, a NaN after 3 gives 3,
  // and a reading of 12 gives 10.
  if (isFiniteSample(chosen)) knob.lastFinite = chosen;
  float value = knob.lastFinite;
  if (knob.hasRange) value = std::min(std::max(value, knob.minimum), knob.maximum);
  return value;
}

float PortFeeds::listItem(PinFeed& feed) {
  const float* port = connections[feed.port];
  const float chosen = port != nullptr ? *port : feed.defaultValue;
  if (isFiniteSample(chosen)) feed.lastFinite = chosen;
  // Rounds with the current rounding mode and shifts to a zero-based item: with firstItem 1 and
  // eight items, a reading of 3.6 gives 4 - 1 = 3, and a reading of 20 is held at item 7.
  const float item = std::nearbyint(feed.lastFinite) - static_cast<float>(feed.firstItem);
  const float highest = static_cast<float>(feed.items > 0 ? feed.items - 1 : 0);
  return std::min(std::max(item, 0.0f), highest);
}

uint32_t PortFeeds::bitsOf(const WatchedPort& watched) const {
  const float* port = connections[watched.port];
  const float value = port != nullptr ? *port : watched.defaultValue;
  uint32_t bits;
  // Raw bits, so -0.0 and 0.0 count as different readings and a repeated NaN with the same bits
  // counts as unchanged.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool PortFeeds::cvCarriesSignal(const PinFeed& feed, uint32_t offset, uint32_t frames) const {
  const float* cv = connections[feed.cvPort];
  for (uint32_t k = 0; cv != nullptr && k < frames; ++k) {
    if (cv[offset + k] != 0.0f && isFiniteSample(cv[offset + k])) return true;
  }
  return false;
}

// A port that reads the same bits as before gives the same value: a value that is not finite
// left the last finite one as it was then, too.
bool PortFeeds::portsMoved() {
  // The first call always reports a move, so settle() runs at least once. Every port's lastBits is
  // updated with no early exit, so the next comparison starts from this block.
  bool moved = !settledOnce;
  for (WatchedPort& watched : watchedPorts) {
    const uint32_t bits = bitsOf(watched);
    moved |= bits != watched.lastBits;
    watched.lastBits = bits;
  }
  settledOnce = true;
  return moved;
}

bool PortFeeds::sameAsLastBlock(uint32_t offset, uint32_t frames) const {
  if (!settledOnce) return false;
  for (const WatchedPort& watched : watchedPorts) {
    if (bitsOf(watched) != watched.lastBits) return false;
  }
  for (const uint32_t index : cvFeeds) {
    const PinFeed& feed = feeds[index];
    // A CV that streamed in the last call must go through feed() again to fall back to a constant,
    // and feedStreams() writes no CV samples.
    if (feed.cvStreamed || cvCarriesSignal(feed, offset, frames)) return false;
  }
  return true;
}

void PortFeeds::settle() {
  for (PinFeed& feed : feeds) {
    if (feed.kind == PortKind::List) {
      feed.settled = listItem(feed);
      itemOf[feed.pin] = static_cast<int32_t>(feed.settled);
    } else if (feed.kind == PortKind::Control) {
      // The knob of the unit the mode reads: the first whose selector holds, else the first.
      Knob* knob = feed.knobs.empty() ? nullptr : &feed.knobs.front();
      for (Knob& candidate : feed.knobs) {
        // Relies on List feeds having settled earlier in this same loop. An item outside 0 to 31
        // never matches; selectorItems 0b101 matches items 0 and 2.
        const int32_t item = candidate.selectorPin >= 0 ? itemOf[candidate.selectorPin] : -1;
        if (candidate.selectorPin < 0 ||
            (item >= 0 && item < 32 && (candidate.selectorItems >> item & 1u) != 0)) {
          knob = &candidate;
          break;
        }
      }
      // Only the chosen knob's lastFinite advances; the others keep theirs until chosen.
      feed.settled = knob != nullptr ? knobValue(*knob) : 0.0f;
    }
  }
}

void PortFeeds::feedAudio(const PinFeed& feed, uint32_t offset, uint32_t frames,
                          const PinInputs& pins) const {
  // The mode is rewritten on every call, and an unconnected input streams zeros.
  pins.mode[feed.pin] = kPinStream;
  float* target = pins.samples[feed.pin];
  const float* port = connections[feed.port];
  if (port != nullptr) {
    std::memcpy(target, port + offset, frames * sizeof(float));
  } else {
    std::fill(target, target + frames, 0.0f);
  }
}

void PortFeeds::feed(uint32_t offset, uint32_t frames, const PinInputs& pins) {
  // Even when nothing moved, every pin's mode and value are written again below from the settled
  // values.
  if (portsMoved()) settle();
  for (PinFeed& feed : feeds) {
    switch (feed.kind) {
      case PortKind::AudioIn:
        feedAudio(feed, offset, frames, pins);
        break;
      case PortKind::List:
        pins.mode[feed.pin] = kPinItem;
        pins.value[feed.pin] = feed.settled;
        break;
      case PortKind::Control: {
        const float volts = feed.settled;
        // Decided afresh each block from these frames only; sameAsLastBlock() reads this flag in
        // the next block.
        feed.cvStreamed = feed.cvPort >= 0 && cvCarriesSignal(feed, offset, frames);
        if (feed.cvStreamed) {
          pins.mode[feed.pin] = kPinStream;
          const float* cv = connections[feed.cvPort] + offset;
          float* target = pins.samples[feed.pin];
          for (uint32_t k = 0; k < frames; ++k) {
            // A non-finite CV sample reads as an unpatched one.
            const float sample = isFiniteSample(cv[k]) ? cv[k] : 0.0f;
            // Knob volts plus the CV sample converted to volts, then turned back into a module
            // sample.
            target[k] = host::sampleFromVolts(volts + host::kVoltsPerSample * sample);
          }
        } else {
          pins.mode[feed.pin] = kPinConstant;
          pins.value[feed.pin] = volts;
        }
        break;
      }
      default:
        break;
    }
  }
}

void PortFeeds::feedStreams(uint32_t offset, uint32_t frames, const PinInputs& pins) const {
  // Leaves modes, values and CV-driven pins untouched.
  for (const uint32_t index : audioFeeds) feedAudio(feeds[index], offset, frames, pins);
}

}  // namespace bridge
