// bridge.map: what `modhost lv2` writes, the plug-in reads back whole, and a map that is
// malformed or names anything outside its bundle is refused with the line that is wrong.
#include <gtest/gtest.h>

#include <string>

#include "bridge/bundle_map.h"

namespace {

bridge::BundleMap sampleMap(const std::string& library) {
  bridge::BundleMap map;
  map.uri = "urn:modhost:lv2:KR_Cascadix2";
  map.library = library;
  map.server = "modhost_lv2_server";
  map.ports = {{bridge::PortKind::AudioIn, 0, 0, 0.0f},
               {bridge::PortKind::Cv, 1, 0, 0.0f},
               {bridge::PortKind::Control, 1, 0, 1000.0f},
               {bridge::PortKind::List, 5, 8, 2.0f},
               {bridge::PortKind::AudioOut, 6, 0, 0.0f}};
  return map;
}

TEST(BundleMap, ReadsBackWhatItWrote) {
  for (const char* library : {"libbiquad_cascade.so", "my quant.so", "with \"quotes\" and \\.so"}) {
    SCOPED_TRACE(library);
    const bridge::BundleMap written = sampleMap(library);
    bridge::BundleMap read;
    std::string error;
    ASSERT_TRUE(bridge::parseBundleMap(bridge::writeBundleMap(written), &read, &error)) << error;
    EXPECT_EQ(read.uri, written.uri);
    EXPECT_EQ(read.library, written.library);
    EXPECT_EQ(read.server, written.server);
    ASSERT_EQ(read.ports.size(), written.ports.size());
    for (size_t k = 0; k < read.ports.size(); ++k) {
      EXPECT_EQ(read.ports[k].kind, written.ports[k].kind) << k;
      EXPECT_EQ(read.ports[k].pin, written.ports[k].pin) << k;
      EXPECT_EQ(read.ports[k].items, written.ports[k].items) << k;
      EXPECT_EQ(read.ports[k].defaultValue, written.ports[k].defaultValue) << k;
    }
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
      {"no library", "", true, "names no uri, no library or no server"},
      {"unterminated quote", "library \"x.so", true, "unterminated quote"},
      {"unknown key", "colour blue", false, "unknown key"},
      {"unknown port kind", "port 9 midi 1", false, "bad port"},
      {"pin out of range", "port 9 audio_in 32", false, "bad port"},
      {"port index out of range", "port 64 audio_in 1", false, "bad port"},
      {"list without items", "port 9 list 3", false, "bad port"},
      {"list with no items", "port 9 list 3 0 0", false, "bad port"},
      {"control without default", "port 9 control 1", false, "bad port"},
      {"port described twice", "port 0 audio_in 0", false, "described twice"},
      {"two library names", "library a.so b.so", true, "expected one text"},
  };
  const std::string good = bridge::writeBundleMap(sampleMap("lib.so"));
  for (const BadMap& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    if (c.replaceLibrary) {
      const size_t at = text.find("library ");
      text.replace(at, text.find('\n', at) - at, c.line);
    } else {
      text += std::string(c.line) + "\n";
    }
    bridge::BundleMap map;
    std::string error;
    EXPECT_FALSE(bridge::parseBundleMap(text, &map, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(BundleMap, PlainFileNamesStayInTheirFolder) {
  for (const char* name : {"a.so", "my quant.so", ".hidden", "..x"}) {
    EXPECT_TRUE(bridge::isPlainFileName(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "/abs", "../x"}) {
    EXPECT_FALSE(bridge::isPlainFileName(name)) << name;
  }
}

}  // namespace
