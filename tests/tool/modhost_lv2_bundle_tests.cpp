// modhost lv2's port plan, URI and bundle name from pin descriptions written here, including
// the awkward ones no real library has: repeated names, names without letters, a leading digit,
// defaults outside the described range, list outputs and pins no description covers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/lv2/lv2_bundle.h"

namespace {

using Kind = modhost::Lv2Port::Kind;

// Builds one description for the tests. An empty default or range text means "not given":
// hasDefault and hasRange follow whether the text is non-empty.
host::PinDescription pin(const std::string& name, int32_t direction, int32_t datatype,
                         const std::string& defaultText = "", const std::string& rangeText = "") {
  host::PinDescription description;
  description.name = name;
  description.direction = direction;
  description.datatype = datatype;
  description.defaultText = defaultText;
  description.hasDefault = !defaultText.empty();
  description.rangeText = rangeText;
  description.hasRange = !rangeText.empty();
  return description;
}

// Passes pointers into `descriptions`, so the vector must outlive the call. withUncovered appends
// a null pointer, which stands for a host pin that no description covers.
std::vector<modhost::Lv2Port> plan(const std::vector<host::PinDescription>& descriptions,
                                   bool withUncovered = false) {
  std::vector<const host::PinDescription*> pins;
  for (const host::PinDescription& description : descriptions) pins.push_back(&description);
  if (withUncovered) pins.push_back(nullptr);
  return modhost::planLv2Ports(pins);
}

// An audio input after the first yields two ports, a Cv port and then a Control port, both
// carrying pin 1. So three pins plan as AudioIn, Cv, Control and AudioOut.
TEST(Lv2PortPlan, AudioInputsAfterTheFirstBecomeCvAndControlInVolts) {
  const auto ports = plan({pin("In", PinDirection::In, PinDatatype::Audio),
                           pin("Cutoff", PinDirection::In, PinDatatype::Audio, "1000", "20,20000"),
                           pin("Out", PinDirection::Out, PinDatatype::Audio)});
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0].kind, Kind::AudioIn);
  EXPECT_EQ(ports[1].kind, Kind::Cv);
  EXPECT_EQ(ports[1].pin, 1);
  EXPECT_EQ(ports[2].kind, Kind::Control);
  EXPECT_EQ(ports[2].pin, 1);
  EXPECT_EQ(ports[2].name, "Cutoff");
  EXPECT_EQ(ports[2].defaultValue, 1000.0);
  EXPECT_TRUE(ports[2].hasRange);
  EXPECT_EQ(ports[2].minimum, 20.0);
  EXPECT_EQ(ports[2].maximum, 20000.0);
  EXPECT_EQ(ports[3].kind, Kind::AudioOut);
  EXPECT_EQ(ports[3].pin, 2);
}

// Level's default -5 lies below its range 0..10, so the minimum moves down to -5. Free has a
// default but no range, so its Control port at index 4 (after In, Level Cv, Level Control and Free
// Cv) has no range.
TEST(Lv2PortPlan, RangeWidensToHoldADefaultOutsideIt) {
  const auto ports = plan({pin("In", PinDirection::In, PinDatatype::Audio),
                           pin("Level", PinDirection::In, PinDatatype::Audio, "-5", "0,10"),
                           pin("Free", PinDirection::In, PinDatatype::Audio, "3")});
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[2].minimum, -5.0);
  EXPECT_EQ(ports[2].maximum, 10.0);
  EXPECT_FALSE(ports[4].hasRange);
  EXPECT_EQ(ports[4].defaultValue, 3.0);
}

// The setting list and the input list become List ports, while the output list and the uncovered
// null pin give nothing, leaving 2 ports.
TEST(Lv2PortPlan, ListsBecomeEnumerationsAndOutputListsAndUncoveredPinsNothing) {
  const auto ports = plan({pin("Mode", PinDirection::Setting, PinDatatype::List, "7", "A,B,C"),
                           pin("Shape", PinDirection::In, PinDatatype::List, "1", "Sine,Saw"),
                           pin("State", PinDirection::Out, PinDatatype::List, "0", "Off,On")},
                          true);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].kind, Kind::List);
  EXPECT_EQ(ports[0].items, (std::vector<std::string>{"A", "B", "C"}));
  // Mode has three items, numbered 0..2, so a default of 7 is clamped to 2, which is also the
  // maximum.
  EXPECT_EQ(ports[0].defaultValue, 2.0) << "a default past the last item selects the last";
  EXPECT_EQ(ports[0].maximum, 2.0);
  EXPECT_EQ(ports[1].defaultValue, 1.0);
}

// One parameterised case: the pin names, each planned as an input list, and the symbols expected
// in port order.
struct SymbolCase {
  std::vector<std::string> names;
  std::vector<std::string> symbols;  // of the control ports, in order
};

class Lv2Symbols : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(Lv2Symbols, AreValidAndUnique) {
  std::vector<host::PinDescription> descriptions;
  for (const std::string& name : GetParam().names) {
    // An input list pin gives exactly one control port, so ports line up one to one with names.
    descriptions.push_back(pin(name, PinDirection::In, PinDatatype::List, "0", "x,y"));
  }
  const auto ports = plan(descriptions);
  ASSERT_EQ(ports.size(), GetParam().symbols.size());
  for (size_t k = 0; k < ports.size(); ++k) EXPECT_EQ(ports[k].symbol, GetParam().symbols[k]);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Lv2Symbols,
    ::testing::Values(SymbolCase{{"Gain", "gain", "GAIN"}, {"gain", "gain_2", "gain_3"}},
                      SymbolCase{{"Freq(Hz) | Pitch(v)", "  Output  "},
                                 {"freq_hz_pitch_v", "output"}},
                      SymbolCase{{"|", "", "2nd Stage"}, {"pin", "pin_2", "_2nd_stage"}},
                      SymbolCase{{"Stufe \xC3\xBC"
                                  "ber",
                                  "gain_2", "gain", "Gain"},
                                 {"stufe_ber", "gain_2", "gain", "gain_3"}}));

// The list "Rate CV" takes rate_cv first. The Cv port of the audio pin "Rate" would get the same
// symbol, so it becomes rate_cv_2, while its Control port keeps "rate".
TEST(Lv2PortPlan, CvSymbolsDoNotCollideWithControlSymbols) {
  const auto ports = plan({pin("In", PinDirection::In, PinDatatype::Audio),
                           pin("Rate CV", PinDirection::In, PinDatatype::List, "0", "a,b"),
                           pin("Rate", PinDirection::In, PinDatatype::Audio, "1")});
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[1].symbol, "rate_cv");
  EXPECT_EQ(ports[2].kind, Kind::Cv);
  EXPECT_EQ(ports[2].symbol, "rate_cv_2");
  EXPECT_EQ(ports[3].symbol, "rate");
}

// The URI keeps letters, digits, underscores and colons but percent-encodes space, slash and hash.
// The bundle name turns colon, space and slash into underscores inside "modhost-" and ".lv2".
TEST(Lv2Naming, UriAndBundleFollowTheIdentifier) {
  EXPECT_EQ(modhost::lv2PluginUri("KR_Cascadix2"), "urn:modhost:lv2:KR_Cascadix2");
  EXPECT_EQ(modhost::lv2PluginUri("pw:Quantizer"), "urn:modhost:lv2:pw:Quantizer");
  EXPECT_EQ(modhost::lv2PluginUri("a b/c#d"), "urn:modhost:lv2:a%20b%2Fc%23d");
  EXPECT_EQ(modhost::lv2BundleName("pw:Quantizer"), "modhost-pw_Quantizer.lv2");
  EXPECT_EQ(modhost::lv2BundleName("a b/c"), "modhost-a_b_c.lv2");
}

}  // namespace

namespace {

// A display name's trailing version goes to the version fields, not into the name hosts show.
TEST(Lv2Naming, VersionSplitsOffTheDisplayName) {
  struct Case {
    const char* displayName;
    const char* name;
    const char* version;
  };
  // A final word that starts with a digit and holds a dot splits off, as with "1.0.1+" and "3.0b".
  // "2" has no dot and "v2.1" starts with a letter, so both stay in the name. Outer spaces are
  // trimmed either way.
  for (const Case& c :
       {Case{"KR_Cascadix2 1.0.1+", "KR_Cascadix2", "1.0.1+"},
        Case{"Pellwick Quantizer", "Pellwick Quantizer", ""}, Case{"  Filter 2 ", "Filter 2", ""},
        Case{"Mixer v2.1", "Mixer v2.1", ""}, Case{"Delay 3.0b", "Delay", "3.0b"}}) {
    std::string name, version;
    modhost::splitVersion(c.displayName, &name, &version);
    EXPECT_EQ(name, c.name) << c.displayName;
    EXPECT_EQ(version, c.version) << c.displayName;
  }
}

// Lists of consecutive numbers are offered as their numbers; other lists by item from 0.
TEST(Lv2PortPlan, NumericListsCarryTheirNumbers) {
  // 1..4 and -2..1 are consecutive, so firstItem records their first number. 1,2,4,8 has gaps, so
  // it is numbered by item from 0.
  const auto ports = plan({pin("Stages", PinDirection::In, PinDatatype::List, "2", "1,2,3,4"),
                           pin("Octave", PinDirection::In, PinDatatype::List, "0", "-2,-1,0,1"),
                           pin("Gaps", PinDirection::In, PinDatatype::List, "0", "1,2,4,8")});
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].firstItem, 1);
  EXPECT_EQ(ports[0].defaultValue, 2.0) << "the default stays an item number";
  EXPECT_EQ(ports[1].firstItem, -2);
  EXPECT_EQ(ports[2].firstItem, 0) << "numbers with gaps are items";
}

// Two plug-ins from a module with a CV-able pin: the one without CV ports first, with the
// module's own URI; one plug-in alone when there is nothing to patch CV into.
TEST(Lv2PluginPlan, WithAndWithoutCvInputs) {
  host::ModuleIdentity identity;
  identity.identifier = "x:Filter";
  identity.displayName = "Filter 1.2.3";
  const std::vector<host::PinDescription> descriptions = {
      pin("In", PinDirection::In, PinDatatype::Audio),
      pin("Cutoff", PinDirection::In, PinDatatype::Audio, "1000", "20,20000"),
      pin("Out", PinDirection::Out, PinDatatype::Audio)};
  std::vector<const host::PinDescription*> pins;
  for (const host::PinDescription& description : descriptions) pins.push_back(&description);
  // Cutoff is an audio input after the first, so a second plug-in with its Cv port is planned. Its
  // URI gets ":cv", and both plug-ins show the display name without "1.2.3".
  const auto plugins = modhost::planLv2Plugins(identity, pins);
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].uri, "urn:modhost:lv2:x:Filter");
  EXPECT_EQ(plugins[0].name, "Filter");
  EXPECT_EQ(plugins[0].ports.size(), 3u);
  EXPECT_EQ(plugins[1].uri, "urn:modhost:lv2:x:Filter:cv");
  EXPECT_EQ(plugins[1].ports.size(), 4u);
  EXPECT_EQ(plugins[1].ports[1].kind, Kind::Cv);

  // Without Cutoff only the first audio input remains, leaving nothing to patch CV into.
  pins.erase(pins.begin() + 1);
  EXPECT_EQ(modhost::planLv2Plugins(identity, pins).size(), 1u);
}

}  // namespace
