// The framework's behaviour at the binary boundary, through a test module compiled in.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "framework/module_base.h"
#include "tests/framework/test_module.h"

// Declared with C linkage so the tests call the same exported entry points a host resolves from
// the binary, not some internal C++ function.
extern "C" int32_t getModuleProperties(int32_t moduleIndex, ModuleProperties* properties);
extern "C" HostModuleRecord* makeModule(int32_t moduleIndex, int32_t objectKind,
                                        HostCallback hostCallback, int32_t hostValue);

namespace {

// One host callback as the recording host received it, with every argument kept so a test can
// check each one.
struct Request {
  int32_t opcode, index, value;
  intptr_t ptr;
  float opt;
  // Captured from the record during the callback itself, so a test can tell whether the record's
  // process word was already updated when the host was told.
  ProcessRoutine wordSix;  // record word 6 when the request arrived
};

// A minimal recording host for one test at a time.
struct RecordingHost {
  std::vector<Request> requests;
  int32_t pinCount = 0;
  int32_t clock = 0;
  int32_t valueStorage = 0;

  // Recovers the host from record->hostValue, which hostValueOf filled with the host's address cut
  // to 32 bits; the round trip assumes addresses fit in 32 bits, as in the 32-bit process these
  // tests target.
  static int32_t callback(HostModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                          void* ptr, float opt) {
    RecordingHost& host =
        *reinterpret_cast<RecordingHost*>(static_cast<intptr_t>(record->hostValue));
    host.requests.push_back(
        {opcode, index, value, reinterpret_cast<intptr_t>(ptr), opt, record->processFunction});
    // Only three requests get replies; every other opcode, including SendPinStatus and
    // ProcessFunctionChanged, is recorded and answered with 0.
    switch (opcode) {
      case HostOpcode::GetPinCount:
        return host.pinCount;
      case HostOpcode::GetSampleClock:
        return host.clock;
      // Each pin gets a distinct storage value: with valueStorage 0x1000, pin 2 receives 0x1002,
      // which PinTableTest reads back from the pin's local value.
      case HostOpcode::GetPinValueStorage:
        return host.valueStorage + index;
      default:
        return 0;
    }
  }
  // Counts recorded requests with the given opcode, so a test can check how many of one kind were
  // made regardless of what came between them.
  size_t count(int32_t opcode) const {
    size_t n = 0;
    for (const Request& r : requests) n += r.opcode == opcode ? 1 : 0;
    return n;
  }
};

// Packs the host's address into the int32 hostValue that makeModule stores and the callback
// unpacks.
int32_t hostValueOf(RecordingHost& host) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(&host));
}

// Creates a test module through the exported makeModule; closes it at the end of the test.
class FrameworkTest : public ::testing::Test {
 protected:
  // Index 0 with object kind 1 is the only pair makeModule accepts (see the refusal test); without
  // a callback the module still gets this host's value but can never reach it.
  TestModule& create(bool withCallback = true) {
    record = makeModule(0, 1, withCallback ? &RecordingHost::callback : nullptr, hostValueOf(host));
    EXPECT_NE(record, nullptr);
    return *static_cast<TestModule*>(record->object);
  }
  TestModule& module() { return *static_cast<TestModule*>(record->object); }
  // Goes through the dispatcher pointer stored in the record, exactly as a host would, rather than
  // calling the module directly.
  int32_t dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr,
                   float opt = 0.0f) {
    return record->dispatcher(record, opcode, index, value, ptr, opt);
  }
  void event(int32_t type, int32_t argA, int32_t argB, int32_t argC, int32_t argD) {
    // The event type sits in the record's second field, after argA; the entry receives the module
    // object, not the host record.
    HostEvent e{argA, type, argB, argC, argD};
    record->eventEntry(record->object, &e);
  }
  void TearDown() override {
    // Tests that close the module themselves set record to null first, so it is not closed twice.
    if (record != nullptr) dispatch(DispatcherOpcode::Close);
  }

  RecordingHost host;
  HostModuleRecord* record = nullptr;
};

PinProperties description(int32_t datatype, int32_t flags = 0, void* variable = nullptr) {
  PinProperties p{};
  p.variable = variable;
  p.datatype = datatype;
  p.flags = flags;
  p.name = "pin";
  return p;
}

// The 0xAB fill makes any word the call leaves untouched recognisable afterwards.
TEST(Exports, GetModulePropertiesDescribesOnlyIndexZero) {
  ModuleProperties properties;
  std::memset(&properties, 0xAB, sizeof properties);
  const ModuleProperties before = properties;
  // For an unknown index the call returns 0 but still writes interfaceVersion, while the first 20
  // bytes keep the fill.
  EXPECT_EQ(getModuleProperties(1, &properties), 0);
  EXPECT_EQ(properties.interfaceVersion, 2230);
  EXPECT_EQ(std::memcmp(&properties, &before, 20), 0) << "words 0-4 must stay as given";

  EXPECT_EQ(getModuleProperties(0, &properties), 1);
  EXPECT_STREQ(properties.identifier, "test:Module");
  EXPECT_STREQ(properties.displayName, "Test Module");
  EXPECT_EQ(properties.unusedA, before.unusedA);
  EXPECT_EQ(properties.unusedB, before.unusedB);
}

// Each refused pair has either an index other than 0 or a kind other than 1.
TEST(Exports, MakeModuleRefusesOtherIndexesAndKinds) {
  const struct { int32_t moduleIndex, objectKind; } refused[] = {{0, 2}, {1, 1}, {-1, 1}, {0, 0}};
  for (const auto& c : refused) {
    EXPECT_EQ(makeModule(c.moduleIndex, c.objectKind, nullptr, 0), nullptr)
        << c.moduleIndex << "," << c.objectKind;
  }
  // failAllocation makes the test module's allocation fail, which must also make makeModule return
  // null.
  TestModule::failAllocation = true;
  EXPECT_EQ(makeModule(0, 1, nullptr, 0), nullptr);
  TestModule::failAllocation = false;
}

TEST_F(FrameworkTest, RecordAfterMakeModule) {
  TestModule& m = create();
  // Reads the record as twelve 32-bit words, so pointers compare equal only with 32-bit addresses:
  // magic, kind, host value, object, a zero word, dispatcher, process routine, event entry, then
  // four zero words.
  const uint32_t* words = reinterpret_cast<const uint32_t*>(record);
  EXPECT_EQ(words[0], kTestMagic);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(static_cast<int32_t>(words[2]), hostValueOf(host));
  EXPECT_EQ(words[3], reinterpret_cast<uintptr_t>(&m));
  EXPECT_EQ(words[4], 0u);
  EXPECT_EQ(words[5], reinterpret_cast<uintptr_t>(&dispatcherEntry));
  EXPECT_EQ(words[6], reinterpret_cast<uintptr_t>(&emptyProcess));
  EXPECT_EQ(words[7], reinterpret_cast<uintptr_t>(&eventEntry));
  for (int w = 8; w < 12; ++w) EXPECT_EQ(words[w], 0u) << "word " << w;
  // The sample rate and block size start at these defaults before the host sets them.
  EXPECT_EQ(m.getSampleRate(), 44100.0f);
  EXPECT_EQ(m.getBlockSize(), 1024);
  EXPECT_TRUE(host.requests.empty()) << "construction must not call the host";
  EXPECT_EQ(m.currentProcessFunction(), processFunction(emptyProcess));
}

// Unknown and unhandled opcodes, negative and very large ones included, must return 0 and leave no
// trace; opcode 8 adds an index line only for index 3 here, not for 0 or -5.
TEST_F(FrameworkTest, DispatcherOpcodeTable) {
  create();
  int token = 0;
  void* ptr = &token;
  const struct {
    int32_t opcode, index, value;
    int32_t result;
    std::vector<std::string> trace;
  } cases[] = {
      {4, 0, 0, 0, {}},
      {5, 0, 0, 0, {}},
      {7, 0, 0, 0, {}},
      {9, 0, 0, 0, {}},
      {10, 0, 0, 0, {}},
      {11, 0, 0, 0, {}},
      {14, 0, 0, 0, {}},
      {1000, 0, 0, 0, {}},
      {-1, 0, 0, 0, {}},
      {static_cast<int32_t>(0x80000001), 0, 0, 0, {}},
      {8, 0, 0, 0, {"dispatch8"}},
      {8, -5, 0, 0, {"dispatch8"}},
      {8, 3, 0, 0, {"dispatch8", "dispatch8Index 3"}},
      {12, 5, 7, 0, {"dispatch12 7 5 " + std::to_string(reinterpret_cast<intptr_t>(ptr))}},
      {6, 0, 0, 0, {"describe 0"}},  // the test module describes no pin yet
  };
  for (const auto& c : cases) {
    // The trace is cleared per case so each case sees only its own calls.
    module().trace.clear();
    EXPECT_EQ(dispatch(c.opcode, c.index, c.value, ptr), c.result) << "opcode " << c.opcode;
    EXPECT_EQ(module().trace, c.trace) << "opcode " << c.opcode;
  }
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(FrameworkTest, SampleRateAndBlockSizeAreStored) {
  TestModule& m = create();
  // The sample rate arrives in the float argument and the block size in the integer value
  // argument.
  EXPECT_EQ(dispatch(DispatcherOpcode::SetSampleRate, 0, 0, nullptr, 96000.0f), 0);
  EXPECT_EQ(dispatch(DispatcherOpcode::SetBlockSize, 0, 64), 0);
  EXPECT_EQ(m.getSampleRate(), 96000.0f);
  EXPECT_EQ(m.getBlockSize(), 64);
}

TEST_F(FrameworkTest, GetPinPropertiesPassesTheHostRecordAndConvertsTheResult) {
  TestModule& m = create();
  m.descriptions = {description(PinDatatype::Audio)};
  PinProperties properties;
  // The 0x5A fill shows that the call really wrote the datatype field.
  std::memset(&properties, 0x5A, sizeof properties);
  EXPECT_EQ(dispatch(DispatcherOpcode::GetPinProperties, 0, 0, &properties), 1);
  EXPECT_EQ(properties.datatype, PinDatatype::Audio);
  EXPECT_EQ(dispatch(DispatcherOpcode::GetPinProperties, 1, 0, &properties), 0)
      << "past the last description";
}

TEST_F(FrameworkTest, CloseDestroysTheObjectAndReturnsOne) {
  create();
  const int destroyedBefore = TestModule::destroyed;
  const int closedBefore = TestModule::closed;
  EXPECT_EQ(dispatch(DispatcherOpcode::Close), 1);
  // Cleared right after the close so TearDown does not close the destroyed module again.
  record = nullptr;
  // The counters are static and shared by all tests, so only the increase from this close is
  // checked.
  EXPECT_EQ(TestModule::closed, closedBefore + 1);
  EXPECT_EQ(TestModule::destroyed, destroyedBefore + 1);
}

// Not a fixture test: both modules are made without a callback and closed by hand at the end.
TEST(Dispatcher, DescribeProcessFunctionIsLibraryWide) {
  HostModuleRecord* first = makeModule(0, 1, nullptr, 0);
  HostModuleRecord* second = makeModule(0, 1, nullptr, 0);
  auto describe = [](HostModuleRecord* r) {
    // The dispatcher returns the description's address in its int32 result, which is widened back
    // to a pointer here.
    return reinterpret_cast<const ProcessDescription*>(static_cast<intptr_t>(
        r->dispatcher(r, DispatcherOpcode::DescribeProcessFunction, 0, 0, nullptr, 0.0f)));
  };
  const ProcessDescription* a = describe(first);
  EXPECT_EQ(a->kind, 1);
  EXPECT_EQ(a->referenceSize, 16);
  EXPECT_EQ(a->processFunctionRef,
            &static_cast<ModuleBase*>(first->object)->currentProcessFunction());
  EXPECT_EQ(a->reserved, 0);
  const ProcessDescription* b = describe(second);
  EXPECT_EQ(a, b) << "one record per library";
  // After the second call the single shared description points at the second module's current
  // routine, so each describe rewrites it for the asking module.
  EXPECT_EQ(a->processFunctionRef,
            &static_cast<ModuleBase*>(second->object)->currentProcessFunction());
  EXPECT_EQ(a->processFunctionRef->code, &emptyProcess);
  first->dispatcher(first, DispatcherOpcode::Close, 0, 0, nullptr, 0.0f);
  second->dispatcher(second, DispatcherOpcode::Close, 0, 0, nullptr, 0.0f);
}

TEST_F(FrameworkTest, SetProcessFunctionTellsTheHostOnlyOnChangeAndAfterWordSix) {
  TestModule& m = create();
  // Setting the routine the constructor already installed must not notify the host.
  m.setProcessFunction(processFunction(emptyProcess));
  EXPECT_EQ(host.count(HostOpcode::ProcessFunctionChanged), 0u)
      << "already installed by the constructor";

  m.setProcessFunction(TestModule::routineA);
  // Setting the same routine twice in a row yields one notice, not two.
  m.setProcessFunction(TestModule::routineA);
  ASSERT_EQ(host.count(HostOpcode::ProcessFunctionChanged), 1u);
  // The wordSix captured during the notice already holds routineA, proving the record was written
  // before the host was called.
  EXPECT_EQ(host.requests.back().wordSix, &TestModule::routineA) << "word 6 written before telling";
  EXPECT_EQ(record->processFunction, &TestModule::routineA);

  m.setProcessFunction(TestModule::routineB);
  EXPECT_EQ(host.count(HostOpcode::ProcessFunctionChanged), 2u);
  EXPECT_EQ(host.requests.back().wordSix, &TestModule::routineB);

  ProcessFunction adjusted = processFunction(TestModule::routineB);
  // A routine counts as changed when only objectAdjust differs, not just when the code pointer
  // does.
  adjusted.objectAdjust = 4;
  m.setProcessFunction(adjusted);
  EXPECT_EQ(host.count(HostOpcode::ProcessFunctionChanged), 3u)
      << "same code, other objectAdjust differs";
  EXPECT_EQ(m.currentProcessFunction().objectAdjust, 4);
  // Every notice carries zero index, value, pointer and float argument.
  for (const Request& r : host.requests) {
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.ptr, 0);
    EXPECT_EQ(r.opt, 0.0f);
  }
}

TEST(ProcessFunctionEquality, FollowsTheNullRule) {
  const ProcessFunction nullA{nullptr, 1, 2, 3};
  const ProcessFunction nullB{nullptr, 4, 5, 6};
  const ProcessFunction a{TestModule::routineA, 0, 0, 0};
  const ProcessFunction aExtra{TestModule::routineA, 0, 1, 0};
  // With null code, the two compare equal even though every other field differs.
  EXPECT_TRUE(nullA == nullB);
  EXPECT_TRUE(a == a);
  // With non-null code every field is compared, so a difference in the third field alone makes
  // them unequal.
  EXPECT_FALSE(a == aExtra);
  EXPECT_FALSE(a == nullA);
}

TEST_F(FrameworkTest, PinStatusEventsStoreTheStatusAndTurnSingleChangeIntoStatic) {
  TestModule& m = create();
  m.descriptions = {description(PinDatatype::Audio), description(PinDatatype::Audio)};
  host.pinCount = 2;
  dispatch(DispatcherOpcode::Open);
  // The handler sees the status exactly as sent (inside); afterwards a stored SingleChange reads
  // as Static, while Streaming and Static stay.
  const struct {
    int32_t status, inside, after;
  } cases[] = {{PinStatus::SingleChange, PinStatus::SingleChange, PinStatus::Static},
               {PinStatus::Streaming, PinStatus::Streaming, PinStatus::Streaming},
               {PinStatus::Static, PinStatus::Static, PinStatus::Static}};
  for (const auto& c : cases) {
    m.trace.clear();
    // The status travels in the second argument and the pin index in the fourth; here pin 1.
    event(HostEventType::PinStatusChange, 0, c.status, 0, 1);
    EXPECT_EQ(m.trace, std::vector<std::string>{"status 1 " + std::to_string(c.inside)});
    EXPECT_EQ(m.pinAt(1)->status, c.after);
  }
}

TEST_F(FrameworkTest, OtherEventTypes) {
  TestModule& m = create();
  // The third argument 0x00012345 keeps only its low 16 bits, 0x2345, traced as 9029; type 5 is
  // not handled and adds no trace line.
  event(HostEventType::Event2, 11, 22, 0x00012345, 0);
  event(5, 1, 2, 3, 4);
  // The routine to call is passed as an address in the fourth argument.
  event(HostEventType::RoutineCall, 0, 0, 0,
        static_cast<int32_t>(reinterpret_cast<intptr_t>(&TestModule::routineCalled)));
  EXPECT_EQ(m.trace, (std::vector<std::string>{"event2 11 22 9029", "routine"}));
  event(HostEventType::Event2, 0, 0, 0x0000FFFF, 0);
  EXPECT_EQ(m.trace.back(), "event2 0 0 -1") << "the third argument is the low 16 bits, signed";
}

TEST_F(FrameworkTest, StatusEventsForMissingPinsAreIgnored) {
  TestModule& m = create();
  m.descriptions = {description(PinDatatype::Audio)};
  // Before Open there is no pin table, so this event must be dropped.
  event(HostEventType::PinStatusChange, 0, PinStatus::Streaming, 0,
        0);  // before open: no table yet
  host.pinCount = 1;
  dispatch(DispatcherOpcode::Open);
  // Indexes past the end, negative ones and the most negative int32 all have to be rejected
  // without reaching the module.
  for (int32_t pin : {1, -1, 1000, static_cast<int32_t>(0x80000000)}) {
    event(HostEventType::PinStatusChange, 0, PinStatus::Streaming, 0, pin);
  }
  for (const std::string& line : m.trace) EXPECT_EQ(line.rfind("status", 0), std::string::npos);
  EXPECT_EQ(m.pinAt(1), nullptr);
  EXPECT_EQ(m.pinAt(-1), nullptr);
  // A missing pin reads as Static.
  EXPECT_EQ(m.pinStatus(7), PinStatus::Static);
  const size_t before = host.requests.size();
  m.sendPinStatus(7, PinStatus::Streaming);
  EXPECT_EQ(host.count(HostOpcode::SendPinStatus), 0u) << "a missing pin sends nothing";
  // Other requests may still be made for a missing pin; only the send itself is ruled out.
  EXPECT_GE(host.requests.size(), before);
}

TEST_F(FrameworkTest, SendStatusPassesPinStatusAndClock) {
  TestModule& m = create();
  m.descriptions = {description(PinDatatype::Audio), description(PinDatatype::Audio),
                    description(PinDatatype::Audio)};
  host.pinCount = 3;
  dispatch(DispatcherOpcode::Open);
  // A pin's own sendStatus passes the given clock straight through as the pointer argument and
  // asks the host for nothing else.
  m.pinAt(2)->sendStatus(12345, PinStatus::Streaming);
  const Request& r = host.requests.back();
  EXPECT_EQ(r.opcode, HostOpcode::SendPinStatus);
  EXPECT_EQ(r.index, 2);
  EXPECT_EQ(r.value, PinStatus::Streaming);
  EXPECT_EQ(r.ptr, 12345);
  EXPECT_EQ(r.opt, 0.0f);
  EXPECT_EQ(m.pinAt(2)->status, PinStatus::Static) << "sending does not store";

  host.clock = 777;
  // The module-level send first asks the host for the sample clock, then passes that clock, here
  // 777, as the pointer argument.
  m.sendPinStatus(1, PinStatus::SingleChange);
  ASSERT_GE(host.requests.size(), 2u);
  EXPECT_EQ(host.requests[host.requests.size() - 2].opcode, HostOpcode::GetSampleClock);
  EXPECT_EQ(host.requests.back().ptr, 777);
  EXPECT_EQ(host.requests.back().index, 1);
}

// Pin table construction: descriptions (data type, flags) x host pin count -> pins built.
struct PinCase {
  const char* what;
  std::vector<std::pair<int32_t, int32_t>> descriptions;  // (datatype, flags)
  int32_t hostPins;
  // Listed per pin the module builds; there is one entry for each host pin when the count is
  // positive.
  std::vector<int32_t> expectedDatatypes;  // per host pin; -1: not covered by a description
  // Expected number of GetPinValueStorage requests, one per audio pin without a module variable.
  int32_t valueStorageRequests;
};
// Lets gtest print a failing case by its label instead of raw bytes.
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.what; }

class PinTableTest : public FrameworkTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinTableTest, BuildsOnePinPerHostPin) {
  const PinCase& c = GetParam();
  TestModule& m = create();
  for (const auto& [datatype, flags] : c.descriptions)
    m.descriptions.push_back(description(datatype, flags));
  host.pinCount = c.hostPins;
  host.valueStorage = 0x1000;
  dispatch(DispatcherOpcode::Open);
  ASSERT_EQ(m.pinCount(), c.expectedDatatypes.size());
  for (int32_t n = 0; n < m.pinCount(); ++n) {
    const Pin* pin = m.pinAt(n);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->index, n);
    EXPECT_EQ(pin->module, &m);
    EXPECT_EQ(pin->status, PinStatus::Static);
    EXPECT_EQ(pin->datatype, c.expectedDatatypes[static_cast<size_t>(n)]) << "pin " << n;
    // Audio pins without a module variable point at their own local value, filled with the host's
    // storage value for that index.
    if (pin->datatype == PinDatatype::Audio) {
      EXPECT_EQ(pin->valueLocation, &pin->localValue);
      EXPECT_EQ(pin->localValue.asWord, 0x1000u + static_cast<uint32_t>(n));
    }
  }
  EXPECT_EQ(host.count(HostOpcode::GetPinValueStorage),
            static_cast<size_t>(c.valueStorageRequests));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinTableTest,
    ::testing::Values(
        PinCase{"fewer host pins",
                {{PinDatatype::Audio, 0},
                 {PinDatatype::Audio, 0},
                 {PinDatatype::Audio, 0},
                 {PinDatatype::Audio, 0}},
                3,
                {5, 5, 5},
                3},
        PinCase{"repeatable audio",
                {{PinDatatype::List, 0},
                 {PinDatatype::List, 0},
                 {PinDatatype::Audio, PinFlagRepeatable}},
                6,
                {0, 0, 5, 5, 5, 5},
                4},
        PinCase{"unnumbered skipped",
                {{PinDatatype::Audio, 0},
                 {PinDatatype::List, PinFlagUnnumbered},
                 {PinDatatype::Word32A, 0}},
                2,
                {5, 6},
                1},
        PinCase{"numbered cancels unnumbered",
                {{PinDatatype::Audio, 0},
                 {PinDatatype::List, PinFlagUnnumbered | PinFlagNumbered},
                 {PinDatatype::Word32A, 0}},
                3,
                {5, 0, 6},
                1},
        PinCase{"extra pins without repeatable", {{PinDatatype::Audio, 0}}, 3, {5, -1, -1}, 1},
        PinCase{
            "repeatable but unnumbered last",
            {{PinDatatype::Audio, 0}, {PinDatatype::Audio, PinFlagRepeatable | PinFlagUnnumbered}},
            3,
            {5, -1, -1},
            1},
        PinCase{"no descriptions", {}, 2, {-1, -1}, 0},
        PinCase{"no host pins", {{PinDatatype::Audio, 0}}, 0, {}, 0},
        PinCase{"negative host pins", {{PinDatatype::Audio, 0}}, -4, {}, 0}),
    [](const ::testing::TestParamInfo<PinCase>& info) {
      std::string name = info.param.what;
      // gtest parameter names may contain only letters, digits and underscores, so every other
      // character becomes '_'.
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST_F(FrameworkTest, ValueStorageByDatatype) {
  TestModule& m = create();
  int16_t moduleField = 99;
  m.descriptions = {description(PinDatatype::List),
                    description(PinDatatype::Byte8),
                    description(PinDatatype::Word32A),
                    description(PinDatatype::Word32B),
                    description(3),
                    description(PinDatatype::Audio, 0, &moduleField),
                    description(-7)};
  host.pinCount = 7;
  dispatch(DispatcherOpcode::Open);
  // List, Byte8 and both 32-bit word types all point at the pin's local value, which starts at
  // zero.
  EXPECT_EQ(m.pinAt(0)->valueLocation, &m.pinAt(0)->localValue);
  EXPECT_EQ(*static_cast<int16_t*>(m.pinAt(0)->valueLocation), 0);
  EXPECT_EQ(m.pinAt(1)->valueLocation, &m.pinAt(1)->localValue);
  EXPECT_EQ(m.pinAt(2)->valueLocation, &m.pinAt(2)->localValue);
  EXPECT_EQ(m.pinAt(3)->valueLocation, &m.pinAt(3)->localValue);
  // Unhandled types, 3 and -7 here, get no value location at all.
  EXPECT_EQ(m.pinAt(4)->valueLocation, nullptr) << "type 3 has no value location";
  // The audio pin uses the variable its description supplies, leaves it unwritten and asks the
  // host for no storage.
  EXPECT_EQ(m.pinAt(5)->valueLocation, &moduleField);
  EXPECT_EQ(m.pinAt(5)->localValue.asWord, 0u);
  EXPECT_EQ(moduleField, 99) << "the module's variable is not written";
  EXPECT_EQ(m.pinAt(6)->valueLocation, nullptr);
  EXPECT_EQ(host.count(HostOpcode::GetPinValueStorage), 0u)
      << "the audio pin had a module variable";
}

TEST_F(FrameworkTest, OpenWalksDescriptionsThenRereadsTheLast) {
  TestModule& m = create();
  m.descriptions = {description(PinDatatype::Audio), description(PinDatatype::Audio)};
  host.pinCount = 2;
  dispatch(DispatcherOpcode::Open);
  // Open asks for descriptions until one past the end fails (index 2), then asks again for the
  // last one that succeeded (index 1).
  EXPECT_EQ(m.trace,
            (std::vector<std::string>{"describe 0", "describe 1", "describe 2", "describe 1"}));
  m.descriptions.clear();
  m.trace.clear();
  dispatch(DispatcherOpcode::Open);
  // With no descriptions, the failed first request at index 0 is followed by a reread at -1.
  EXPECT_EQ(m.trace, (std::vector<std::string>{"describe 0", "describe -1"}));
}

TEST_F(FrameworkTest, SecondOpenReplacesThePinTable) {
  TestModule& m = create();
  m.descriptions = {description(PinDatatype::Audio),
                    description(PinDatatype::Audio, PinFlagRepeatable)};
  host.pinCount = 2;
  dispatch(DispatcherOpcode::Open);
  // The repeatable second description lets the new table cover all five host pins.
  host.pinCount = 5;
  dispatch(DispatcherOpcode::Open);  // the first table must be released (the sanitizer build checks
                                     // for leaks)
  EXPECT_EQ(m.pinCount(), 5);
  host.pinCount = 0;
  // A zero host pin count leaves an empty table, not the previous one.
  dispatch(DispatcherOpcode::Open);
  EXPECT_EQ(m.pinCount(), 0);
  EXPECT_EQ(m.pinAt(0), nullptr);
}

TEST_F(FrameworkTest, PinTableThatCannotBeAllocatedLeavesNoPins) {
  TestModule& m = create();
  m.descriptions = {description(PinDatatype::Audio)};
  host.pinCount = 0x7FFFFFFF;  // far more memory than a 32-bit process has
  // The pin table cannot be allocated, so Open ends with zero pins, and the following status event
  // must find no pin to update.
  dispatch(DispatcherOpcode::Open);
  EXPECT_EQ(m.pinCount(), 0);
  event(HostEventType::PinStatusChange, 0, PinStatus::Streaming, 0, 0);
  EXPECT_EQ(m.pinAt(0), nullptr);
}

TEST_F(FrameworkTest, WithoutCallbackEveryRequestYieldsZero) {
  TestModule& m = create(/*withCallback=*/false);
  m.descriptions = {description(PinDatatype::Audio)};
  // With no callback, every request to the host yields 0, so Open sees zero pins and builds none.
  EXPECT_EQ(m.callHost(HostOpcode::GetPinCount), 0);
  EXPECT_EQ(m.getSampleClock(), 0);
  dispatch(DispatcherOpcode::Open);
  EXPECT_EQ(m.pinCount(), 0);
  m.setProcessFunction(TestModule::routineA);
  // The record word is written even though no host can be told.
  EXPECT_EQ(record->processFunction, &TestModule::routineA) << "the routine changes all the same";
  m.sendPinStatus(0, PinStatus::Streaming);
  // Nothing reaches the recording host, since the module was never given its callback.
  EXPECT_TRUE(host.requests.empty());
}

// library::handle must already be set when the tests run, by the time the binary has loaded.
TEST(LoadTimeEntry, RecordsTheBaseAddress) {
  // In the test binary the framework is linked into the executable itself.
  EXPECT_NE(library::handle, nullptr);
}

}  // namespace
