#include "bridge/client.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/volts.h"

namespace bridge {
namespace {

// The bound on the wait for one reply: four blocks, and never less than 100 ms, so that a
// server the scheduler leaves out for tens of milliseconds on a busy machine is not taken for
// a hung one.
constexpr int64_t kMinimumBoundNanos = 100 * 1000 * 1000;
// The longest sleep between two looks at whether the server still exists: a server that died
// costs the audio thread at most this much.
constexpr int64_t kDeathCheckNanos = 2 * 1000 * 1000;
// How long a server asked to quit may take to close its module.
constexpr int64_t kQuitBoundNanos = 1000LL * 1000 * 1000;
// Probation: requests to be answered in time before the server is waited for again, the first
// time; doubled at each further strike. The third strike ends the server.
constexpr uint32_t kFirstProof = 16;
constexpr uint32_t kMaxStrikes = 3;
// A request left unanswered this long ends the server.
constexpr int64_t kGiveUpNanos = 1000LL * 1000 * 1000;

}  // namespace

Client::Client(const std::string& bundleDirectory, const BundleMap& map, const PluginMap& plugin,
               double sampleRate, uint32_t blockLength)
    : bundleDirectory(bundleDirectory),
      map(map),
      uri(plugin.uri),
      sampleRate(sampleRate),
      blockLength(std::min(std::max(blockLength, 1u), kCapacity)),
      feeds(plugin.ports) {
  const double blockNanos = 1e9 * this->blockLength / sampleRate;
  boundNanos = std::max<int64_t>(kMinimumBoundNanos, std::llround(4.0 * blockNanos));
  slowNanos = std::llround(0.5 * blockNanos);
}

std::unique_ptr<Client> Client::start(const std::string& bundleDirectory, const BundleMap& map,
                                      const PluginMap& plugin, double sampleRate,
                                      uint32_t blockLength, std::string* error) {
  if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
    *error = "the host's sample rate is not usable";
    return nullptr;
  }
  std::unique_ptr<Client> client(new Client(bundleDirectory, map, plugin, sampleRate, blockLength));
  if (!client->startServer(error)) return nullptr;
  return client;
}

Client::~Client() { stopServer(true); }

bool Client::startServer(std::string* error) {
  const int regionFd = memfd_create("modhost-bridge", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // Sealed before the server exists: no module can shrink the region under the host (which
  // would then die of SIGBUS on its next access) or grow it.
  if (regionFd < 0 || ftruncate(regionFd, sizeof(Region)) != 0 ||
      fcntl(regionFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    *error = std::string("shared memory: ") + std::strerror(errno);
    if (regionFd >= 0) close(regionFd);
    return false;
  }
  void* mapping = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, regionFd, 0);
  if (mapping == MAP_FAILED) {
    *error = std::string("shared memory: ") + std::strerror(errno);
    close(regionFd);
    return false;
  }
  region = static_cast<Region*>(mapping);
  region->magic = kRegionMagic;
  region->layoutSize = sizeof(Region);
  region->sampleRate = static_cast<float>(sampleRate);
  region->blockLength = blockLength;
  channel.reset(new Channel(*region, Channel::End::Client));
  sequence = 0;
  const bool spawned = server.spawn(joinPath(bundleDirectory, map.server),
                                    joinPath(bundleDirectory, map.library), regionFd, error);
  close(regionFd);
  if (!spawned) {
    stopServer(false);
    return false;
  }
  const int64_t until = monotonicNanos() + kStartBoundNanos;
  while (true) {
    const uint32_t state = loadFull(region->serverState);
    if (state == kReady) break;
    if (state == kFailed) {
      region->message[kMessageSize - 1] = '\0';
      *error = region->message;
      stopServer(false);
      return false;
    }
    if (server.ended()) {
      *error = server.describeEnd() + " while starting (a mismatched or unrunnable server?)";
      stopServer(false);
      return false;
    }
    if (monotonicNanos() > until) {
      *error = "the module did not open within " + std::to_string(kStartBoundNanos / 1000000000) +
               " s; its server was ended";
      stopServer(false);
      return false;
    }
    futexWait(&region->serverState, kStarting, 10 * 1000 * 1000);
  }
  health = Health::Healthy;
  outstanding = false;
  dirty = false;
  callsToSchedulingCheck = 0;
  appliedPolicy = -1;
  appliedPriority = -1;
  counts.strikes = 0;
  nonFiniteNoted = false;
  return true;
}

void Client::stopServer(bool askToQuit) {
  // A server with a request outstanding would not see the request to quit either.
  if (askToQuit && region != nullptr && server.running() && health != Health::Dead &&
      !outstanding && !server.ended()) {
    post(kCommandQuit, 0);
    server.awaitEnd(kQuitBoundNanos);
  }
  server.end();
  channel.reset();
  if (region != nullptr) {
    munmap(region, sizeof(Region));
    region = nullptr;
  }
}

bool Client::activate(std::string* error) {
  nonFiniteNoted = false;
  resetFirst = false;
  if (region != nullptr && health == Health::Healthy && !outstanding && !server.ended()) {
    if (!dirty) return true;
    const uint32_t reset = post(kCommandReset, 0);
    const AwaitBounds bounds{kClientSpinNanos, kStartBoundNanos, kDeathCheckNanos};
    if (channel->await(reset, bounds, [this] { return !server.ended(); })) {
      dirty = false;
      counts.strikes = 0;
      return true;
    }
  }
  // Dead, ended, late or not answering the reset: a fresh server.
  stopServer(false);
  ++counts.restarts;
  if (!startServer(error)) return false;
  note(Event::Restarted);
  return true;
}

uint32_t Client::post(Command command, uint32_t frames) {
  region->command = command;
  region->frames = frames;
  channel->post(++sequence);
  return sequence;
}

void Client::silence(uint32_t from, uint32_t end) {
  for (const PortFeeds::Output& output : feeds.outputs()) {
    if (float* out = feeds.connection(output.port)) std::fill(out + from, out + end, 0.0f);
  }
}

bool Client::readOutputs(uint32_t offset, uint32_t frames) {
  uint32_t replaced = 0;
  for (const PortFeeds::Output& output : feeds.outputs()) {
    float* out = feeds.connection(output.port);
    if (out == nullptr) continue;
    replaced += copyFiniteSamples(region->audio[output.pin], out + offset, frames);
  }
  if (replaced == 0) return true;
  counts.nonFiniteSamples += replaced;
  if (!nonFiniteNoted) {
    nonFiniteNoted = true;
    note(Event::NonFinite);
  }
  return false;
}

void Client::note(Event event) {
  const uint32_t written = eventsWritten;
  if (written - load(eventsRead) >= kEventSlots) {
    ++eventsDropped;
    return;
  }
  events[written % kEventSlots] = event;
  store(eventsWritten, written + 1);
}

void Client::die(Event why) {
  health = Health::Dead;
  server.killGroup();
  note(why);
}

void Client::strike() {
  ++counts.strikes;
  if (counts.strikes >= kMaxStrikes) {
    die(Event::Dead);
    return;
  }
  health = Health::Probation;
  proofGiven = 0;
  proofNeeded = kFirstProof << (counts.strikes - 1);
}

bool Client::settleOutstanding() {
  const int64_t waited = monotonicNanos() - outstandingSince;
  if (channel->arrived(sequence)) {
    outstanding = false;
    if (health == Health::Probation && !outstandingStruck) {
      if (waited > boundNanos) {
        strike();
      } else if (++proofGiven >= proofNeeded) {
        health = Health::Healthy;
        note(Event::Recovered);
      }
    }
    return health != Health::Dead;
  }
  if (server.ended()) {
    die(Event::ServerEnded);
    return false;
  }
  // In wall time, not in frames: an offline host calls back to back, and a thousand of its
  // calls may pass in the millisecond a busy machine takes to schedule the server.
  if (waited > kGiveUpNanos) {
    die(Event::Dead);
    return false;
  }
  if (health == Health::Probation && !outstandingStruck && waited > boundNanos) {
    outstandingStruck = true;
    strike();
  }
  return false;
}

void Client::leaveOutstanding(int64_t since, bool struck) {
  outstanding = true;
  outstandingSince = since;
  outstandingStruck = struck;
}

void Client::followScheduling() {
  if (callsToSchedulingCheck-- != 0) return;
  callsToSchedulingCheck = kSchedulingCheckCalls - 1;
  int policy = SCHED_OTHER;
  sched_param parameters{};
  if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0) return;
  if (policy == appliedPolicy && parameters.sched_priority == appliedPriority) return;
  appliedPolicy = policy;
  appliedPriority = parameters.sched_priority;
  // The server's main thread is the one that runs the module; its thread id is its pid. A
  // real-time host may raise it within the limit it passed on to the server when spawning it.
  if (sched_setscheduler(server.pid(), policy, &parameters) != 0 && schedulingError == 0) {
    schedulingError = errno;
    note(Event::NoRealtime);
  }
}

void Client::run(uint32_t frames) {
  if (region == nullptr || health == Health::Dead) {
    silence(0, frames);
    return;
  }
  followScheduling();
  if (outstanding && !settleOutstanding()) {
    silence(0, frames);
    return;
  }
  const AwaitBounds bounds{kClientSpinNanos, boundNanos, kDeathCheckNanos};
  uint32_t offset = 0;
  while (offset < frames) {
    const uint32_t chunk = std::min(frames - offset, blockLength);
    feeds.feed(offset, chunk, {region->pinMode, region->value, region->audio});
    const int64_t posted = monotonicNanos();
    const uint32_t request = post(resetFirst ? kCommandReset : kCommandProcess, chunk);
    resetFirst = false;
    dirty = true;
    if (health == Health::Probation) {
      // A probe: not waited for; the next run looks whether it came in time.
      leaveOutstanding(posted, false);
      silence(offset, frames);
      return;
    }
    if (!channel->await(request, bounds, [this] { return !server.ended(); })) {
      leaveOutstanding(posted, true);
      if (server.ended()) {
        die(Event::ServerEnded);
      } else {
        ++counts.missedWaits;
        note(Event::MissedWait);
        strike();
      }
      silence(offset, frames);
      return;
    }
    if (monotonicNanos() - posted > slowNanos) ++counts.slowRoundTrips;
    counts.processedCalls = region->processedCalls;
    counts.sleptCalls = region->sleptCalls;
    if (!readOutputs(offset, chunk)) {
      // A module whose state holds a NaN keeps putting it out: the next request starts it
      // afresh, so that it recovers once its input is finite again.
      resetFirst = true;
    }
    offset += chunk;
  }
}

ClientStats Client::stats() const {
  ClientStats stats = counts;
  stats.health = health;
  return stats;
}

bool Client::takeReport(std::string* line) {
  const uint32_t read = eventsRead;
  if (read == load(eventsWritten)) return false;
  const Event event = events[read % kEventSlots];
  store(eventsRead, read + 1);
  const char* uri = this->uri.c_str();
  char text[512];
  switch (event) {
    case Event::MissedWait:
      std::snprintf(text, sizeof text,
                    "%s: the module stopped answering within %d ms (hung or too slow); the "
                    "output is silent until it answers in time again",
                    uri, static_cast<int>(boundNanos / 1000000));
      break;
    case Event::Recovered:
      std::snprintf(text, sizeof text, "%s: the module answers in time again; its output is back",
                    uri);
      break;
    case Event::Dead:
      std::snprintf(text, sizeof text,
                    "%s: gave up on the module (late %u times, or unanswered for a second); its "
                    "server was ended and the output is silent until the plug-in is activated "
                    "again",
                    uri, counts.strikes);
      break;
    case Event::ServerEnded:
      std::snprintf(text, sizeof text,
                    "%s: the bridge server stopped answering: %s (the module crashed or exited);"
                    " the output is silent until the plug-in is activated again",
                    uri, server.describeEnd().c_str());
      break;
    case Event::NonFinite:
      std::snprintf(text, sizeof text,
                    "%s: the module's output was not finite (NaN or infinity): replaced by "
                    "silence and the module reset",
                    uri);
      break;
    case Event::NoRealtime:
      std::snprintf(text, sizeof text,
                    "%s: the bridge server cannot take the scheduling of the host's audio thread "
                    "(policy %d, priority %d): %s; it runs at normal priority and may miss "
                    "deadlines under load",
                    uri, appliedPolicy, appliedPriority, std::strerror(schedulingError));
      break;
    case Event::Restarted:
      std::snprintf(text, sizeof text, "%s: a fresh bridge server was started after the fault",
                    uri);
      break;
  }
  *line = text;
  return true;
}

}  // namespace bridge
