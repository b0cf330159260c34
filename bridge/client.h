// The host side of the bridge, knowing nothing of any plug-in format: it starts a server process
// for one module instance, feeds it blocks through the shared region and keeps the host safe
// from whatever the module does. A plug-in format's glue (lv2/plugin) is a thin layer over it.
//
// Threads: start, activate, takeReport and the destructor are for the host's non-real-time
// threads; connect and run for its audio thread, where they allocate nothing, take no lock and
// wait only for the server's reply, within a bound.
//
// Health. A reply that does not come within the bound (four blocks, at least 100 ms) is a
// missed wait: the block is silent, and from then on run never blocks again until the server
// has proven itself: it must answer a number of requests within the bound without anyone
// waiting for it (16 the first time, twice as many after each further strike), while run
// outputs silence. A probe answered late is a strike too, and the third strike, or one request
// left unanswered for a second, ends the server: its process group is killed at once
// and the output stays silent until the next activate, which starts a fresh server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bundle_map.h"
#include "bridge/channel.h"
#include "bridge/port_feeds.h"
#include "bridge/region.h"
#include "bridge/server_process.h"

namespace bridge {

// How long start() waits for the server to load the library and open the module, after which
// the server is killed and start() fails.
constexpr int64_t kStartBoundNanos = 5LL * 1000 * 1000 * 1000;

enum class Health : uint32_t {
  Healthy,    // every request is waited for, within the bound
  Probation,  // after a missed wait: requests are not waited for until enough came in time
  Dead,       // the server is killed; silence until activate
};

// What the client has to report, noted on the audio thread and read by takeReport elsewhere.
enum class Event : uint32_t {
  MissedWait,   // a reply did not come within the bound
  Recovered,    // probation passed
  Dead,         // the server was given up and killed
  ServerEnded,  // the server process ended by itself (crash, exit)
  NonFinite,    // the module's output held NaN or infinity, replaced by silence
  Restarted,    // activate replaced a failed server by a fresh one
  NoRealtime,   // the server could not take the scheduling of the host's audio thread
};

struct ClientStats {
  uint32_t missedWaits = 0;
  uint32_t strikes = 0;
  uint32_t slowRoundTrips = 0;  // replies that took longer than half the block's duration
  uint64_t nonFiniteSamples = 0;
  uint32_t processedCalls = 0;  // as the server counted them, at its last reply in time
  uint32_t sleptCalls = 0;
  uint32_t restarts = 0;
  Health health = Health::Healthy;
};

class Client {
 public:
  // Starts a server for the module the map names, in `bundleDirectory`, for the ports of
  // `plugin`. Null with the reason when the server cannot start or the module cannot be opened.
  static std::unique_ptr<Client> start(const std::string& bundleDirectory, const BundleMap& map,
                                       const PluginMap& plugin, double sampleRate,
                                       uint32_t blockLength, std::string* error);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Audio thread. `data` may be null: an input then reads as its default, an output is skipped.
  void connect(uint32_t port, float* data) { feeds.connect(port, data); }
  // Non-real-time. Makes the next run start from the state of a fresh instance: the module is
  // reopened when it has run since it was opened, and a server that failed is replaced by a new
  // one. False with the reason when no working server could be had.
  bool activate(std::string* error);
  // Audio thread. Processes `frames` frames from the connected inputs to the outputs.
  void run(uint32_t frames);

  // Non-real-time. The next pending report as a line of text; false when there is none.
  bool takeReport(std::string* line);
  // Audio thread: how many reports have been noted so far, to tell when a new one came.
  uint32_t reportsNoted() const { return load(eventsWritten); }
  ClientStats stats() const;
  // The module's own time for the last request, for benchmarks.
  uint32_t lastProcessNanos() const { return load(region->processNanos); }
  pid_t serverPid() const { return server.pid(); }

 private:
  Client(const std::string& bundleDirectory, const BundleMap& map, const PluginMap& plugin,
         double sampleRate, uint32_t blockLength);
  bool startServer(std::string* error);
  // Ends the server: asked to quit first when `askToQuit` and it is able to hear it.
  void stopServer(bool askToQuit);
  // Copies one reply's outputs, replacing non-finite samples by silence; false if any was.
  bool readOutputs(uint32_t offset, uint32_t frames);
  void silence(uint32_t from, uint32_t end);
  uint32_t post(Command command, uint32_t frames);
  // Reacts to a request that is still unanswered: false while it is.
  bool settleOutstanding();
  void leaveOutstanding(int64_t since, bool struck);
  void strike();
  void die(Event why);
  void note(Event event);

  // Reports noted on the audio thread: a single-producer, single-consumer ring.
  static constexpr uint32_t kEventSlots = 16;

  std::string bundleDirectory;
  BundleMap map;
  std::string uri;
  double sampleRate;
  uint32_t blockLength;
  int64_t boundNanos;
  int64_t slowNanos;
  PortFeeds feeds;

  ServerProcess server;
  Region* region = nullptr;
  std::unique_ptr<Channel> channel;
  uint32_t sequence = 0;
  bool dirty = false;  // the module has run since it was opened

  Health health = Health::Healthy;
  bool outstanding = false;  // a request was posted and its reply not yet taken
  int64_t outstandingSince = 0;
  bool outstandingStruck = false;  // already counted as a strike
  uint32_t proofNeeded = 0;
  uint32_t proofGiven = 0;
  bool nonFiniteNoted = false;
  bool resetFirst = false;  // the next request reopens the module before processing
  ClientStats counts;

  // The server's processing thread runs with the scheduling of the thread that calls run (a
  // real-time one in a live host), looked at every kSchedulingCheckCalls calls.
  static constexpr uint32_t kSchedulingCheckCalls = 256;
  void followScheduling();
  uint32_t callsToSchedulingCheck = 0;
  int appliedPolicy = -1;
  int appliedPriority = -1;
  int schedulingError = 0;  // errno of the last refusal, reported once

  Event events[kEventSlots] = {};
  uint32_t eventsWritten = 0;  // atomic: audio thread writes, takeReport reads
  uint32_t eventsRead = 0;     // atomic: takeReport writes
  uint32_t eventsDropped = 0;
};

}  // namespace bridge
