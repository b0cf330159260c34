// The bridge as a hostile module and a hostile host would try it: modules that crash, hang, spin,
// run late, exit, fork, allocate without end, print, or reach for the memory they share with the
// host, run through the bridge in a paced 64-bit host of our own (host64/bridge_test_host), which
// reports the longest stall of its run calls, whether its buffers ever held a non-finite sample,
// and the processes, descriptors and mappings it was left with.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/lv2/lv2_test_support.h"
#include "tests/support/background_process.h"

namespace {

std::string faultLibrary(const std::string& fault) {
  return std::string(LV2_FAULT_MODULE_DIR) + "/liblv2_" + fault + "_module.so";
}

// The host's `key value` lines; repeated keys keep their last value.
std::map<std::string, std::string> hostFigures(const std::string& output) {
  std::map<std::string, std::string> figures;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) figures[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return figures;
}

double figure(const std::map<std::string, std::string>& figures, const std::string& key) {
  const auto found = figures.find(key);
  EXPECT_NE(found, figures.end()) << "the host printed no " << key;
  return found == figures.end() ? -1.0 : std::stod(found->second);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Reaps the processes handed to this process, the subreaper, that have already ended.
void reapEndedOrphans() {
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

class BridgeFaults : public Lv2Bridge {
 protected:
  // Runs the test host on bundle `name`, standard output and error together.
  CommandResult host(const std::string& name, const std::string& options) {
    return runCommand(shellQuoted(BRIDGE_TEST_HOST) + " " + shellQuoted(bundleDir(name)) + " " +
                      options);
  }
};

struct FaultCase {
  const char* fault;
  const char* options;  // for the test host
  // The longest a single run call may take, in ms: one bound (100 ms) and some slack, or much
  // less where death is seen through the process itself.
  double longestRunMs;
  bool instantiates;
  const char* logged;  // in the host's output; "" for nothing in particular
  bool outputAtEnd;    // the last block still carries the input
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.fault; }

class BridgeFaultTable : public BridgeFaults, public ::testing::WithParamInterface<FaultCase> {};

// 1.6 s of 64-frame blocks, paced as a live host at 48 kHz; the processing faults start after
// 100 ms. Whatever the module does: at most one bounded stall, never a non-finite sample in the
// host's buffers, a module that stopped answering ended before cleanup, and after cleanup no
// process, descriptor or mapping of the bridge left in the host (nor anywhere: the test is the
// subreaper of everything the host and the module start).
TEST_P(BridgeFaultTable, CostsTheHostOneBoundedStallAndLeavesNothing) {
  const FaultCase& c = GetParam();
  // A module that dies in makeModule cannot be bundled (modhost reads its pins): it is put in
  // place of the library of a bundle that could.
  const bool diesWhenMade = std::string(c.fault) == "make_crash";
  bundle(faultLibrary(diesWhenMade ? "crash" : c.fault), "fault");
  if (diesWhenMade) {
    ASSERT_EQ(runCommand("cp " + shellQuoted(faultLibrary(c.fault)) + " " +
                         shellQuoted(bundleDir("fault") + "/liblv2_crash_module.so"))
                  .status,
              0);
  }
  const CommandResult ran = host("fault", std::string("--paced --blocks 1200 ") + c.options);
  SCOPED_TRACE(ran.output.substr(0, 4000));
  const auto figures = hostFigures(ran.output);
  if (!c.instantiates) {
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.output.find("instantiate failed"), std::string::npos);
    EXPECT_LT(figure(figures, "instantiate_ms"), c.longestRunMs);
    EXPECT_EQ(figure(figures, "children_left"), 0.0);
  } else {
    ASSERT_EQ(ran.status, 0);
    EXPECT_LT(figure(figures, "longest_run_us") / 1000.0, c.longestRunMs);
    EXPECT_EQ(figure(figures, "nonfinite_out"), 0.0);
    // A module that stopped answering has been ended before the host let go of it.
    EXPECT_EQ(figure(figures, "children_before_cleanup"), c.outputAtEnd ? 1.0 : 0.0);
    EXPECT_EQ(figure(figures, "peak_last_block") > 0.0, c.outputAtEnd);
    EXPECT_EQ(figure(figures, "children_left"), 0.0);
    EXPECT_EQ(figure(figures, "descriptors_left"), 0.0);
    EXPECT_EQ(figure(figures, "shared_mappings_left"), 0.0);
  }
  EXPECT_NE(ran.output.find(c.logged), std::string::npos);
  // Nothing the module started outlives the host: what it forked was killed with its server and
  // handed to this process, the subreaper, as it died.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  reapEndedOrphans();
  std::string left;
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BridgeFaultTable,
    ::testing::Values(
        FaultCase{"crash", "", 50, true, "stopped answering: the bridge server was killed by",
                  false},
        FaultCase{"exit", "", 50, true, "the bridge server exited with status 0", false},
        FaultCase{"hang", "", 150, true, "gave up on the module", false},
        FaultCase{"busy", "", 150, true, "gave up on the module", false},
        FaultCase{"allocate", "", 150, true, "gave up on the module", false},
        FaultCase{"slow", "", 150, true, "gave up on the module (late 3 times", false},
        FaultCase{"late_once", "", 150, true, "answers in time again", true},
        FaultCase{"fork", "", 50, true, "", true},
        FaultCase{"truncate", "", 50, true, "truncate: refused", true},
        FaultCase{"open_hang", "", 6000, false, "did not open within 5 s", false},
        FaultCase{"make_crash", "--ignore-sigchld", 1000, false, "bridge server", false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.fault); });

// With the worker feature the host's log hears of a fault while the host runs, not only when the
// plug-in is deactivated: the report comes before the host's own figures.
TEST_F(BridgeFaults, AFaultReachesTheLogWhileTheHostRuns) {
  bundle(faultLibrary("crash"), "fault");
  const CommandResult ran = host("fault", "--blocks 300 --worker");
  ASSERT_EQ(ran.status, 0) << ran.output;
  const size_t reported = ran.output.find("stopped answering");
  ASSERT_NE(reported, std::string::npos) << ran.output;
  EXPECT_LT(reported, ran.output.find("run_seconds")) << ran.output;
  EXPECT_EQ(occurrences(ran.output, "stopped answering"), 1u) << ran.output;
}

// A module's prints never reach the host's standard output; its standard error does, up to a
// cap; it sees none of the host's environment, and a 64-bit preload in the host's environment
// troubles no server (the 32-bit loader would complain about it once per instance).
TEST_F(BridgeFaults, AModulePrintsNeitherToTheHostsOutputNorSeesItsEnvironment) {
  bundle(faultLibrary("print"), "print");
  const std::string command =
      "MODHOST_TEST_SECRET=hunter2 LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6 " +
      shellQuoted(BRIDGE_TEST_HOST) + " " + shellQuoted(bundleDir("print")) + " --blocks 1200";
  FILE* pipe = popen((command + " 2>" + shellQuoted(path("stderr.txt"))).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  ASSERT_EQ(pclose(pipe), 0) << out;
  std::ifstream file(path("stderr.txt"));
  const std::string err((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  EXPECT_EQ(out.find("fault module on stdout"), std::string::npos) << out;
  EXPECT_EQ(err.find("fault module on stdout"), std::string::npos);
  EXPECT_NE(err.find("fault module on stderr, secret unseen"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_EQ(err.find("ld.so"), std::string::npos) << err;
  // 1,100 calls of 42 bytes each: the cap lets about 16 KiB through.
  EXPECT_NE(err.find("further output on stderr is dropped"), std::string::npos);
  EXPECT_LT(err.size(), 17u * 1024u);
  EXPECT_GT(figure(hostFigures(out), "peak_last_block"), 0.0);
}

// Activate after deactivate starts the instance afresh, as LV2 requires: a filter that rang with
// a sine before answers zeros with zeros at once.
TEST_F(BridgeFaults, ActivateAfterDeactivateResetsTheModule) {
  bundle(BIQUAD_CASCADE_LIBRARY, "cascade");
  const CommandResult ran = host("cascade", "--blocks 100 --cycle-at 50");
  ASSERT_EQ(ran.status, 0) << ran.output;
  const auto figures = hostFigures(ran.output);
  EXPECT_EQ(figure(figures, "peak_first_block_after_cycle"), 0.0) << ran.output;
}

// A module whose output goes non-finite (the filter's histories hold a NaN once fed one) never
// passes it to the host: the samples are silenced, reported once, and the module is reset, so
// that it sounds again once its input is finite. Through deactivate and activate as well.
TEST_F(BridgeFaults, NonFiniteOutputIsSilencedReportedOnceAndRecoveredFrom) {
  bundle(BIQUAD_CASCADE_LIBRARY, "cascade");
  for (const char* options :
       {"--blocks 200 --input nan-sine", "--blocks 200 --input nan-sine --worker"}) {
    const CommandResult ran = host("cascade", options);
    ASSERT_EQ(ran.status, 0) << ran.output;
    const auto figures = hostFigures(ran.output);
    EXPECT_EQ(figure(figures, "nonfinite_out"), 0.0) << ran.output;
    EXPECT_GT(figure(figures, "peak_last_block"), 0.01) << ran.output;
    EXPECT_EQ(occurrences(ran.output, "output was not finite"), 1u) << ran.output;
  }
}

// A module that hangs spinning, then its host killed outright: no cleanup runs, and the server's
// watchdog, which does not depend on the busy thread, ends the server and what it started.
TEST_F(BridgeFaults, AServerBusyInItsModuleEndsWhenItsHostIsKilled) {
  bundle(faultLibrary("busy"), "busy");
  const pid_t hostPid = startInBackground(
      {BRIDGE_TEST_HOST, bundleDir("busy"), "--paced", "--blocks", "100000"}, false);
  ASSERT_GT(hostPid, 0);
  // The fault starts 100 ms into the run; the host gives up on the module only after a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(hostPid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(hostPid, &status, 0), hostPid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string left;
  while (!noChildrenLeft(&left) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

// A bundle rewritten while a host runs it: the host goes on undisturbed with the copy it loaded
// (files are renamed into place, never written over), and the new bundle is complete.
TEST_F(BridgeFaults, ReinstallingABundleDoesNotDisturbAHostThatLoadedIt) {
  bundle(BIQUAD_CASCADE_LIBRARY, "cascade");
  const std::string command = shellQuoted(BRIDGE_TEST_HOST) + " " +
                              shellQuoted(bundleDir("cascade")) + " --paced --blocks 1200";
  FILE* running = popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(running, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int k = 0; k < 3; ++k) bundle(BIQUAD_CASCADE_LIBRARY, "cascade");
  std::string out;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, running)) > 0) out.append(chunk, got);
  const int status = pclose(running);
  EXPECT_EQ(status, 0) << out;
  const auto figures = hostFigures(out);
  EXPECT_GT(figure(figures, "peak_last_block"), 0.0) << out;
  EXPECT_EQ(out.find("missed"), std::string::npos) << out;
  const CommandResult listing = runCommand("ls -A " + shellQuoted(bundleDir("cascade")));
  EXPECT_EQ(listing.output,
            "bridge.map\nlibbiquad_cascade.so\nmanifest.ttl\nmodhost_lv2_bridge.so\n"
            "modhost_lv2_server\nplugin.ttl\n");
  // And the new bundle runs.
  EXPECT_EQ(host("cascade", "--blocks 10").status, 0);
}

// A map that would have the plug-in run something outside its bundle is refused, and nothing
// of it runs.
TEST_F(BridgeFaults, AMapNamingFilesOutsideTheBundleIsRefused) {
  bundle(STEP_QUANTIZER_LIBRARY, "quantizer");
  const std::string marker = path("ran");
  {
    std::ofstream script(path("x.sh"));
    script << "#!/bin/sh\ntouch " << shellQuoted(marker) << "\n";
  }
  chmod(path("x.sh").c_str(), 0755);
  const std::string map = bundleDir("quantizer") + "/bridge.map";
  std::ifstream original(map);
  const std::string text((std::istreambuf_iterator<char>(original)),
                         std::istreambuf_iterator<char>());
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"server", "../../x.sh"},
                                                        {"server", path("x.sh")},
                                                        {"library", "../../x.sh"},
                                                        {"library", ".."}}) {
    SCOPED_TRACE(key + " " + value);
    std::string changed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      changed += (line.rfind(key + " ", 0) == 0 ? key + " \"" + value + "\"" : line) + "\n";
    }
    std::ofstream(map, std::ios::trunc) << changed;
    const CommandResult ran = host("quantizer", "--blocks 10");
    EXPECT_NE(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("must be a file inside the bundle"), std::string::npos) << ran.output;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the script outside the bundle ran";
  }
}

// A server killed from outside: the plug-in sees it at once (no stall), says so, and the next
// activate starts a fresh server that sounds again and says that too.
TEST_F(BridgeFaults, ActivateAfterTheServerDiedStartsAFreshOne) {
  bundle(BIQUAD_CASCADE_LIBRARY, "cascade");
  const CommandResult ran =
      host("cascade", "--blocks 300 --kill-server-at 50 --cycle-at 200 --input-after-cycle sine");
  ASSERT_EQ(ran.status, 0) << ran.output;
  const auto figures = hostFigures(ran.output);
  EXPECT_LT(figure(figures, "longest_run_us"), 50000.0) << ran.output;
  EXPECT_NE(ran.output.find("killed by signal 9"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("a fresh bridge server was started"), std::string::npos) << ran.output;
  EXPECT_GT(figure(figures, "peak_last_block"), 0.1) << ran.output;
  EXPECT_EQ(figure(figures, "children_before_cleanup"), 1.0) << ran.output;
}

// In a real-time host the server's processing thread follows the audio thread's scheduling.
TEST_F(BridgeFaults, TheServerTakesTheSchedulingOfTheHostsAudioThread) {
  bundle(BIQUAD_CASCADE_LIBRARY, "cascade");
  const CommandResult ran = host("cascade", "--blocks 600 --paced --fifo 10");
  if (ran.output.find("fifo refused") != std::string::npos) {
    GTEST_SKIP() << "this machine allows no SCHED_FIFO to the test host";
  }
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(figure(hostFigures(ran.output), "server_policy"), 1.0) << ran.output;  // SCHED_FIFO
  EXPECT_EQ(ran.output.find("cannot take the scheduling"), std::string::npos) << ran.output;
}

}  // namespace
