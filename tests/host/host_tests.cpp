// Both real libraries, loaded and driven through the stand-in host.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "host/allocation_tracker.h"
#include "host/host_instance.h"
#include "host/module_library.h"

namespace {

// Expected identity of one real library: the path the build defines, the identifier and display
// name it reports, the magic its module record carries, and its pin names in index order.
struct LibraryCase {
  const char* path;
  const char* identifier;
  const char* displayName;
  uint32_t magic;
  std::vector<std::string> pinNames;
};

// Each entry runs every RealLibrary test once; the pin names must match the descriptions exactly,
// leading spaces included, and their count is also the expected pin count.
const LibraryCase kLibraries[] = {
    {BIQUAD_CASCADE_LIBRARY,
     "KR_Cascadix2",
     "KR_Cascadix2 1.0.1+",
     0x61E85000,
     {"Input", "Freq(Hz) | Pitch(v)", "Q | Res(v)", "Filter Type", "Gain Compensation",
      "Filter Stages", "  Output", "Input Mode"}},
    {STEP_QUANTIZER_LIBRARY,
     "pw:Quantizer",
     "Pellwick Quantizer",
     0x74F33BF0,
     {"Signal In", "Step Size", "Signal Out", "Resolution"}},
};

// Lets gtest print a case by its identifier in failure messages instead of dumping the struct's
// bytes.
void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.identifier; }

class RealLibrary : public ::testing::TestWithParam<LibraryCase> {};

// Reads the defined symbols of the library's dynamic symbol table.
std::set<std::string> exportedSymbols(const std::string& path) {
  std::set<std::string> symbols;
  // With the posix format each output line starts with the symbol name followed by a space, which
  // is where the loop cuts.
  const std::string command = "nm -D --defined-only --format=posix '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // If nm cannot be started, the set stays empty, so the caller's comparison fails rather than the
  // test crashing.
  if (pipe == nullptr) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string entry(line);
    symbols.insert(entry.substr(0, entry.find(' ')));
  }
  pclose(pipe);
  return symbols;
}

// The sets must be equal, so an extra defined dynamic symbol fails the test as surely as a missing
// entry point.
TEST_P(RealLibrary, ExportsExactlyTheTwoEntryPoints) {
  EXPECT_EQ(exportedSymbols(GetParam().path),
            (std::set<std::string>{"getModuleProperties", "makeModule"}));
}

TEST_P(RealLibrary, IsAnI386SharedObject) {
  // checkSharedObject answers with an error text; the empty string is what it returns for a file
  // it accepts.
  EXPECT_EQ(host::checkSharedObject(GetParam().path), "");
}

TEST_P(RealLibrary, LoadsDescribesAndOpens) {
  const LibraryCase& c = GetParam();
  std::string error;
  auto library = host::ModuleLibrary::load(c.path, &error);
  ASSERT_NE(library, nullptr) << error;
  EXPECT_EQ(library->identity().identifier, c.identifier);
  EXPECT_EQ(library->identity().displayName, c.displayName);
  EXPECT_EQ(library->identity().interfaceVersion, 2230);

  // Default options: the host's pin count follows the descriptions, which is why pinCount is
  // compared with the number of names below.
  auto instance = host::HostInstance::create(*library, {}, &error);
  ASSERT_NE(instance, nullptr) << error;
  EXPECT_EQ(instance->record()->magic, c.magic);
  ASSERT_EQ(instance->descriptions().size(), c.pinNames.size());
  for (size_t n = 0; n < c.pinNames.size(); ++n) {
    EXPECT_EQ(instance->descriptions()[n].name, c.pinNames[n]);
  }
  EXPECT_EQ(instance->pinCount(), static_cast<int32_t>(c.pinNames.size()));
  instance->open();
  // Opening asks the host for the pin count exactly once; a second request would show up as 2
  // here.
  EXPECT_EQ(instance->countRequests(HostOpcode::GetPinCount), 1u);
  instance->process(0, 256);
  // After a 256-sample block no module write has reached the guard areas around the host's
  // buffers.
  EXPECT_TRUE(instance->guardsIntact());
  instance->close();
  EXPECT_TRUE(instance->isClosed());
}

TEST_P(RealLibrary, RefusesOtherModuleIndexes) {
  std::string error;
  auto library = host::ModuleLibrary::load(GetParam().path, &error);
  ASSERT_NE(library, nullptr) << error;
  ModuleProperties properties{};
  // Index 1 is refused with 0, yet the interface version is still filled in while the identifier
  // stays null.
  EXPECT_EQ(library->getModuleProperties(1, &properties), 0);
  EXPECT_EQ(properties.interfaceVersion, 2230);
  EXPECT_EQ(properties.identifier, nullptr);
  // A second argument other than 1, and a module index other than 0, each make makeModule return
  // null.
  EXPECT_EQ(library->makeModule(0, 2, nullptr, 0), nullptr);
  EXPECT_EQ(library->makeModule(1, 1, nullptr, 0), nullptr);
}

TEST_P(RealLibrary, InstanceWithoutCallbackLivesAWholeLife) {
  std::string error;
  auto library = host::ModuleLibrary::load(GetParam().path, &error);
  ASSERT_NE(library, nullptr) << error;
  host::InstanceOptions options;
  // Without a host callback the module must still open, take a status event and process, and the
  // host records no request at all.
  options.withCallback = false;
  auto instance = host::HostInstance::create(*library, options, &error);
  ASSERT_NE(instance, nullptr) << error;
  instance->open();
  instance->sendPinStatus(0, PinStatus::Streaming);
  instance->process(0, 64);
  EXPECT_TRUE(instance->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Libraries, RealLibrary, ::testing::ValuesIn(kLibraries),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                           // The magic tells the two cases apart; any magic other than the
                           // cascade's is named step_quantizer.
                           return std::string(info.param.magic == 0x61E85000 ? "biquad_cascade"
                                                                             : "step_quantizer");
                         });

// Two distinct load failures: a file that cannot be opened, and a readable file that is not ELF,
// each with its own message.
TEST(ModuleLibrary, ReportsLoadErrors) {
  std::string error;
  EXPECT_EQ(host::ModuleLibrary::load("/nonexistent/libnothing.so", &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  EXPECT_EQ(host::ModuleLibrary::load("/proc/self/cmdline", &error), nullptr);
  EXPECT_NE(error.find("not an ELF"), std::string::npos) << error;
}

TEST(AllocationTracker, CountsAllocationsOnThisThread) {
  // Counting works only when the allocator is interposed into this binary; otherwise the test is
  // skipped rather than failed.
  if (!host::allocationTrackingActive()) GTEST_SKIP() << "allocator not interposed here";
  host::AllocationScope scope;
  // The volatile pointer keeps the compiler from eliding the new/delete pair, so exactly one
  // allocation and one release are seen.
  int* volatile p = new int[4];
  delete[] p;
  EXPECT_EQ(scope.allocations(), 1);
  EXPECT_EQ(scope.releases(), 1);
}

// The stand-in host's answers, seen from inside a module: the probe library writes what the host
// answered into its output buffer.
class ProbeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Each test loads the probe library afresh; a failed load stops the test before create
    // dereferences it.
    library = host::ModuleLibrary::load(PROBE_MODULE_LIBRARY, &error);
    ASSERT_NE(library, nullptr) << error;
  }
  std::unique_ptr<host::HostInstance> create(host::InstanceOptions options = {}) {
    std::string error;
    auto instance = host::HostInstance::create(*library, options, &error);
    EXPECT_NE(instance, nullptr) << error;
    return instance;
  }
  // The probe stores integer answers in float slots with memcpy, so reading them back needs the
  // same bit copy, not a conversion.
  static int32_t word(const float* samples, int k) {
    int32_t value;
    std::memcpy(&value, &samples[k], sizeof value);
    return value;
  }
  std::unique_ptr<host::ModuleLibrary> library;
};

TEST_F(ProbeHost, AnswersEveryRequest) {
  host::InstanceOptions options;
  // Pins 0 to 3 are described; pins 4 and 5 exist only because the last description is repeatable.
  options.pinCount = 6;  // two more than described: the repeatable "Extra" covers them
  auto instance = create(options);
  ASSERT_NE(instance, nullptr);
  instance->open();
  ASSERT_EQ(instance->countRequests(HostOpcode::QueryHostBuffer), 1u);
  // The last request at open is the buffer query, and its pointer is the module's own area, never
  // null.
  EXPECT_NE(instance->requests()[instance->requests().size() - 1].ptr, 0);
  EXPECT_EQ(instance->countRequests(HostOpcode::ProcessFunctionChanged), 1u);

  // This block only advances the sample clock to 100 before the probing block.
  instance->process(0, 100);  // pass-through
  // List value 1 selects the Host Answers behaviour, so the next block writes four answers at
  // out[16] to out[19].
  instance->setListValue(2, 1);
  instance->process(16, 8);
  const float* out = instance->buffer(1) + 16;
  EXPECT_EQ(word(out, 0), 6) << "GetPinCount: the pins the host created";
  EXPECT_EQ(word(out, 1), 100) << "GetSampleClock: samples processed before this block";
  // Pin 3 is "Extra", whose variable accessor returns null, so the host answers with its buffer
  // address, truncated to 32 bits.
  EXPECT_EQ(word(out, 2), static_cast<int32_t>(reinterpret_cast<intptr_t>(instance->buffer(3))))
      << "GetPinValueStorage: an Audio pin without variable gets the host's buffer";
  EXPECT_EQ(word(out, 3), 0) << "no storage for a pin that does not exist";
  EXPECT_NE(instance->buffer(5), nullptr);
  EXPECT_EQ(instance->countRequests(HostOpcode::GetPinValueStorage), 3u + 2u)
      << "pins 3, 4, 5 at open, and the two probes";
}

TEST_F(ProbeHost, WritesBufferAddressesAndListDefaultsIntoPinVariables) {
  auto instance = create();
  ASSERT_NE(instance, nullptr);
  const host::PinDescription* in = instance->pinDescription(0);
  ASSERT_NE(in, nullptr);
  float* address = nullptr;
  // The In pin's variable is the module's input pointer; creating the instance already wrote the
  // host buffer's address into it, before open.
  std::memcpy(&address, in->variable, sizeof address);
  EXPECT_EQ(address, instance->buffer(0));
  // The Behaviour list starts at its default "0", and the six comma-separated items become six
  // list entries.
  EXPECT_EQ(instance->listValue(2), 0);
  instance->setListValue(2, 4);
  EXPECT_EQ(instance->listValue(2), 4);
  EXPECT_EQ(instance->findPin("Behaviour"), 2);
  EXPECT_EQ(instance->findPin("nothing"), -1);
  EXPECT_EQ(instance->pinDescription(2)->listItems().size(), 6u);
}

TEST_F(ProbeHost, SleepStopsProcessingUntilTheNextStatusChange) {
  auto instance = create();
  ASSERT_NE(instance, nullptr);
  instance->open();
  // List value 5 makes the module request sleep during its next block.
  instance->setListValue(2, 5);  // ask for sleep
  // The block that asks for sleep still runs and returns true; the following blocks are skipped,
  // return false and are counted as slept.
  EXPECT_TRUE(instance->process(0, 64));
  EXPECT_TRUE(instance->sleeping());
  EXPECT_FALSE(instance->process(0, 64));
  EXPECT_FALSE(instance->process(0, 64));
  EXPECT_EQ(instance->sleptCalls(), 2);
  // Three 64-sample blocks: 3 × 64 = 192, whether or not the module ran.
  EXPECT_EQ(instance->sampleClock(), 192u) << "the clock runs on while the module sleeps";
  instance->sendPinStatus(0, PinStatus::Streaming);
  EXPECT_TRUE(instance->process(0, 64));
  // A status change wakes the module; processCalls counts the first block and this one, not the
  // two slept blocks.
  EXPECT_EQ(instance->processCalls(), 2);
}

TEST_F(ProbeHost, GuardsSeeWritesPastTheBuffer) {
  host::InstanceOptions options;
  options.bufferCapacity = 32;
  auto instance = create(options);
  ASSERT_NE(instance, nullptr);
  instance->open();
  // A block of exactly the capacity, 32 samples, stays inside the buffer.
  instance->process(0, 32);
  EXPECT_TRUE(instance->guardsIntact());
  // Index 32 is one past a 32-sample buffer, where the guard begins.
  instance->buffer(1)[32] = 1.0f;  // what a module writing one sample too many would do
  EXPECT_FALSE(instance->guardsIntact());
}

}  // namespace
