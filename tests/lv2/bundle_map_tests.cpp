// bridge.map: what `modhost lv2` writes, the plug-in reads back whole, and a map that is
// malformed or names anything outside its bundle is refused with the line that is wrong.
#include <gtest/gtest.h>

#include <string>

#include "bridge/bundle_map.h"

namespace {

// Builds a map with one library, a server name and two plug-ins. Together their ports use the
// kinds audio in, audio out, cv, control and list, so the round trip and every refusal case start
// from a map the writer accepts.
bridge::BundleMap sampleMap(const std::string& library) {
  bridge::BundleMap map;
  map.library = library;
  map.server = "modhost_lv2_server";
  bridge::PortMap cutoff{bridge::PortKind::Control, 1, 1000.0f, true, 10.0f, 20000.0f};
  // 0x5 sets bits 0 and 2. The refused case "when 7 32" shows that selector items stop at 31, one
  // bit each in this field.
  cutoff.selectorPin = 7;
  cutoff.selectorItems = 0x5;
  // The list gets eight items starting at 1; the parser refuses a list line with no items or with
  // items 0.
  bridge::PortMap stages{bridge::PortKind::List, 5, 3.0f};
  stages.items = 8;
  stages.firstItem = 1;
  map.plugins = {
      {"urn:modhost:lv2:KR_Cascadix2",
       {{bridge::PortKind::AudioIn, 0}, cutoff, stages, {bridge::PortKind::AudioOut, 6}}},
      {"urn:modhost:lv2:KR_Cascadix2:cv",
       {{bridge::PortKind::AudioIn, 0}, {bridge::PortKind::Cv, 1}, cutoff}}};
  return map;
}

TEST(BundleMap, ReadsBackWhatItWrote) {
  // Beside a plain name come one with a space and one with quotes and a backslash, so the writer
  // must quote and escape and the parser must undo both.
  for (const char* library : {"libbiquad_cascade.so", "my quant.so", "with \"quotes\" and \\.so"}) {
    SCOPED_TRACE(library);
    const bridge::BundleMap written = sampleMap(library);
    bridge::BundleMap read;
    std::string error;
    // ASSERT, so a refused map prints its error and skips the comparisons that would only repeat
    // the failure.
    ASSERT_TRUE(bridge::parseBundleMap(bridge::writeBundleMap(written), &read, &error)) << error;
    EXPECT_EQ(read.library, written.library);
    EXPECT_EQ(read.server, written.server);
    ASSERT_EQ(read.plugins.size(), written.plugins.size());
    for (size_t p = 0; p < read.plugins.size(); ++p) {
      const bridge::PluginMap& got = read.plugins[p];
      const bridge::PluginMap& want = written.plugins[p];
      EXPECT_EQ(got.uri, want.uri);
      ASSERT_EQ(got.ports.size(), want.ports.size());
      for (size_t k = 0; k < got.ports.size(); ++k) {
        SCOPED_TRACE("port " + std::to_string(k));
        EXPECT_EQ(got.ports[k].kind, want.ports[k].kind);
        EXPECT_EQ(got.ports[k].pin, want.ports[k].pin);
        // Floats are compared exactly, so the text written must read back to the very same float,
        // e.g. 1000 and 20000 for the cutoff.
        EXPECT_EQ(got.ports[k].defaultValue, want.ports[k].defaultValue);
        EXPECT_EQ(got.ports[k].hasRange, want.ports[k].hasRange);
        EXPECT_EQ(got.ports[k].minimum, want.ports[k].minimum);
        EXPECT_EQ(got.ports[k].maximum, want.ports[k].maximum);
        EXPECT_EQ(got.ports[k].items, want.ports[k].items);
        EXPECT_EQ(got.ports[k].firstItem, want.ports[k].firstItem);
        EXPECT_EQ(got.ports[k].selectorPin, want.ports[k].selectorPin);
        EXPECT_EQ(got.ports[k].selectorItems, want.ports[k].selectorItems);
      }
    }
    // The lookup is by URI and gives null for a URI the map does not hold.
    EXPECT_NE(read.plugin("urn:modhost:lv2:KR_Cascadix2:cv"), nullptr);
    EXPECT_EQ(read.plugin("urn:modhost:lv2:Other"), nullptr);
  }
}

struct BadMap {
  const char* name;
  const char* line;  // replaces the library line of a good map, or is added to it
  bool replaceLibrary;
  const char* reason;  // part of the error
};

TEST(BundleMap, RefusesWhatItCannotTakeWhole) {
  const BadMap cases[] = {
      {"library up a folder", "library \"../x.so\"", true, "must be a file inside the bundle"},
      {"library a path", "library \"/usr/lib/x.so\"", true, "must be a file inside the bundle"},
      {"library the parent", "library \"..\"", true, "must be a file inside the bundle"},
      {"server up two folders", "server \"../../x.sh\"", false, "must be a file inside the bundle"},
      {"no library", "", true, "names no plug-in, no library or no server"},
      {"unterminated quote", "library \"x.so", true, "unterminated quote"},
      {"unknown key", "colour blue", false, "unknown key"},
      {"unknown port kind", "port 9 midi 1", false, "bad port"},
      {"pin out of range", "port 9 audio_in 32", false, "bad port"},
      {"port index out of range", "port 128 audio_in 1", false, "bad port"},
      {"list without items", "port 9 list 3 default 0", false, "bad port"},
      {"list with no items", "port 9 list 3 default 0 items 0", false, "bad port"},
      {"control without default", "port 9 control 1", false, "bad port"},
      {"range upside down", "port 9 control 1 default 0 range 5 1", false, "bad port"},
      {"non-finite default", "port 9 control 1 default nan", false, "bad port"},
      {"selector without items", "port 9 control 1 default 0 when 7", false, "bad port"},
      {"selector item past 31", "port 9 control 1 default 0 when 7 32", false, "bad port"},
      {"unknown attribute", "port 9 control 1 default 0 colour 2", false, "bad port"},
      {"port described twice", "port 0 audio_in 0", false, "described twice"},
      {"plug-in named twice", "plugin \"urn:modhost:lv2:KR_Cascadix2\"", false, "a URI of its own"},
      {"two library names", "library a.so b.so", true, "expected one text"},
  };
  // Each case differs from this accepted map in one line only, so its refusal can come only from
  // that line.
  const std::string good = bridge::writeBundleMap(sampleMap("lib.so"));
  for (const BadMap& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    if (c.replaceLibrary) {
      // Replaces everything from "library " up to the end of that line; with the empty line the
      // library is simply gone, which gives the "no library" case.
      const size_t at = text.find("library ");
      text.replace(at, text.find('\n', at) - at, c.line);
    } else {
      // An appended line follows the plug-in lines. Both plug-ins already describe port 0, so
      // "port 0 audio_in 0" is a duplicate, and the plugin line repeats the first URI.
      text += std::string(c.line) + "\n";
    }
    bridge::BundleMap map;
    std::string error;
    EXPECT_FALSE(bridge::parseBundleMap(text, &map, &error));
    // The reason must match as well, so a map refused for some other reason still fails the case.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// A port line before any plug-in line has no plug-in to belong to.
TEST(BundleMap, RefusesAPortBeforeAnyPlugin) {
  // The text names a library and a server but no plug-in, so the port line has nowhere to go.
  bridge::BundleMap map;
  std::string error;
  EXPECT_FALSE(
      bridge::parseBundleMap("library \"a.so\"\nserver \"s\"\nport 0 audio_in 0\n", &map, &error));
  EXPECT_NE(error.find("before any plug-in"), std::string::npos) << error;
}

TEST(BundleMap, PlainFileNamesStayInTheirFolder) {
  // Leading dots are kept when the name is neither "." nor "..". The empty name, the two dot names
  // and anything with a slash are refused.
  for (const char* name : {"a.so", "my quant.so", ".hidden", "..x"}) {
    EXPECT_TRUE(bridge::isPlainFileName(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "/abs", "../x"}) {
    EXPECT_FALSE(bridge::isPlainFileName(name)) << name;
  }
}

}  // namespace
