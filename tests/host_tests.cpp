// Both real libraries, loaded and driven through the stand-in host.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "allocation_tracker.h"
#include "host_instance.h"
#include "module_library.h"

namespace {

// Expected identity of one library: path, identifier, display name, record magic and pin names in
// index order.
struct LibraryCase {
  const char* path;
  const char* identifier;
  const char* displayName;
  uint32_t magic;
  std::vector<std::string> pinNames;
};

// Pin names must match exactly, including leading spaces, and their number is the expected pin
// count.
const LibraryCase kLibraries[] = {
    {BIQUAD_CASCADE_LIBRARY, "KR_Cascadix2", "KR_Cascadix2 1.0.1+", 0x61E85000,
     {"Input", "Freq(Hz) | Pitch(v)", "Q | Res(v)", "Filter Type", "Gain Compensation",
      "Filter Stages", "  Output", "Input Mode"}},
    {STEP_QUANTIZER_LIBRARY, "pw:Quantizer", "Pellwick Quantizer", 0x74F33BF0,
     {"Signal In", "Step Size", "Signal Out", "Resolution"}},
};

class RealLibrary : public ::testing::TestWithParam<LibraryCase> {};

// Reads the defined symbols of the library's dynamic symbol table.
std::set<std::string> exportedSymbols(const std::string& path) {
  std::set<std::string> symbols;
  // The posix format puts the symbol name first on each line, followed by a space.
  const std::string command = "nm -D --defined-only --format=posix '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // An nm that cannot start yields an empty set, which fails the comparison below.
  if (pipe == nullptr) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string entry(line);
    symbols.insert(entry.substr(0, entry.find(' ')));
  }
  pclose(pipe);
  return symbols;
}

TEST_P(RealLibrary, ExportsExactlyTheTwoEntryPoints) {
  // Equality means any further defined dynamic symbol fails as well.
  EXPECT_EQ(exportedSymbols(GetParam().path),
            (std::set<std::string>{"getModuleProperties", "makeModule"}));
}

TEST_P(RealLibrary, IsAnI386SharedObject) {
  // An empty answer is what checkSharedObject returns for an accepted file.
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

  auto instance = host::HostInstance::create(*library, {}, &error);
  ASSERT_NE(instance, nullptr) << error;
  EXPECT_EQ(instance->record()->magic, c.magic);
  ASSERT_EQ(instance->descriptions().size(), c.pinNames.size());
  for (size_t n = 0; n < c.pinNames.size(); ++n) {
    EXPECT_EQ(instance->descriptions()[n].name, c.pinNames[n]);
  }
  EXPECT_EQ(instance->pinCount(), static_cast<int32_t>(c.pinNames.size()));
  instance->open();
  // Opening requests the pin count exactly once.
  EXPECT_EQ(instance->countRequests(GetPinCount), 1u);
  instance->process(0, 256);
  // The 256-sample block left the guard areas around the host buffers unwritten.
  EXPECT_TRUE(instance->guardsIntact());
  instance->close();
  EXPECT_TRUE(instance->isClosed());
}

TEST_P(RealLibrary, RefusesOtherModuleIndexes) {
  std::string error;
  auto library = host::ModuleLibrary::load(GetParam().path, &error);
  ASSERT_NE(library, nullptr) << error;
  ModuleProperties properties{};
  // A refused index still gets the interface version, while the identifier stays null.
  EXPECT_EQ(library->getModuleProperties(1, &properties), 0);
  EXPECT_EQ(properties.interfaceVersion, 2230);
  EXPECT_EQ(properties.identifier, nullptr);
  // makeModule refuses a second argument other than 1 and any module index other than 0.
  EXPECT_EQ(library->makeModule(0, 2, nullptr, 0), nullptr);
  EXPECT_EQ(library->makeModule(1, 1, nullptr, 0), nullptr);
}

TEST_P(RealLibrary, InstanceWithoutCallbackLivesAWholeLife) {
  std::string error;
  auto library = host::ModuleLibrary::load(GetParam().path, &error);
  ASSERT_NE(library, nullptr) << error;
  host::InstanceOptions options;
  options.withCallback = false;
  auto instance = host::HostInstance::create(*library, options, &error);
  ASSERT_NE(instance, nullptr) << error;
  instance->open();
  instance->sendPinStatus(0, Streaming);
  instance->process(0, 64);
  // With no callback no request can reach the host, yet the instance must still open, take a
  // status and process.
  EXPECT_TRUE(instance->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Libraries, RealLibrary, ::testing::ValuesIn(kLibraries),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                           // Only the magic tells the cases apart; every other magic gets the
                           // step_quantizer name.
                           return std::string(info.param.magic == 0x61E85000 ? "biquad_cascade"
                                                                             : "step_quantizer");
                         });

TEST(ModuleLibrary, ReportsLoadErrors) {
  std::string error;
  // A missing file and a non-ELF file fail at different stages, with distinct messages.
  EXPECT_EQ(host::ModuleLibrary::load("/nonexistent/libnothing.so", &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  EXPECT_EQ(host::ModuleLibrary::load("/proc/self/cmdline", &error), nullptr);
  EXPECT_NE(error.find("not an ELF"), std::string::npos) << error;
}

TEST(AllocationTracker, CountsAllocationsOnThisThread) {
  // Skipped, not failed, when the allocator is not interposed.
  if (!host::allocationTrackingActive()) GTEST_SKIP() << "allocator not interposed here";
  host::AllocationScope scope;
  // volatile stops the new/delete pair from being elided, so the counts are exactly one each.
  int* volatile p = new int[4];
  delete[] p;
  EXPECT_EQ(scope.allocations(), 1);
  EXPECT_EQ(scope.releases(), 1);
}

}  // namespace
