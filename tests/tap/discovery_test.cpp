#include "tap/Discovery.h"

#include <gtest/gtest.h>

#include "platform/audio/sim/SimTapSystem.h"
#include "platform/capture/sim/SimShareableContent.h"
#include "platform/system/sim/SimProcessTable.h"
#include "platform/workspace/sim/SimWorkspace.h"

using namespace tiralo;
using namespace tiralo::tap;

namespace {

// A small world: the four stand-in services built from one scenario's sections.
struct World {
  std::unique_ptr<audio::SimTapSystem> audio;
  std::unique_ptr<workspace::SimWorkspace> workspace;
  std::unique_ptr<capture::SimShareableContent> capture;
  std::unique_ptr<system::SimProcessTable> table;
  std::unique_ptr<TapPlatform> platform;
  World(const std::string& taps, const std::string& apps, const std::string& ps) {
    std::string e;
    audio = audio::sim_tap_system_from_json(taps, e);
    workspace = workspace::sim_workspace_from_json(apps, e);
    capture = capture::sim_screen_capture_from_json("", e);
    table = system::sim_process_table_from_json(ps, e);
    EXPECT_TRUE(audio && workspace && capture && table) << e;
    platform.reset(new TapPlatform{*audio, *workspace, *capture, *table});
  }
};

std::string psLines(const std::vector<std::string>& lines, const std::string& extra = "") {
  std::string s = R"({"selfPid": 900, "parentPid": 800)" + extra + R"(, "lines": [)";
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? ",\"" : "\"") + lines[i] + "\"";
  return s + "]}";
}

// Process objects 1000 + pid for every pid in the list (all translatable and listed).
std::string objectsFor(const std::vector<int>& pids) {
  std::string s = R"({"processes": [)";
  for (size_t i = 0; i < pids.size(); ++i)
    s += (i ? "," : "") + std::string(R"({"id": )") + std::to_string(1000 + pids[i]) +
         R"(, "pid": )" + std::to_string(pids[i]) + "}";
  return s + "]}";
}

const std::vector<std::string> kTable = {
    "  PID  PPID COMMAND",
    "    1     0 /sbin/launchd",
    "  800     1 /Applications/Tiralo.app/Contents/MacOS/Tiralo",
    "  900   800 tiralo-app-audio-tap capture",
    "  901   800 /usr/bin/other-helper",
    "  950     1 /opt/sollavent/bin/daemon --sollavent-instance",
    "  951   950 worker",
    " 4242     1 /Applications/Spotify.app/Contents/MacOS/Spotify",
    " 4300  4242 child-of-spotify",
    " 4301  4300 grandchild",
    " 5000     1 /Applications/Safari.app/Contents/MacOS/Safari",
    " 5001     1 com.apple.WebKit.WebContent (Safari web content)",
    " 6000     1 /Applications/Pro Tools.app/Contents/MacOS/Pro Tools",
    " 6001     1 /Library/AAX/ProToolsEngine",
    " 6002     1 some pro tools helper",
    " 7000     1 /usr/bin/unrelated",
};

std::set<int32_t> S(std::initializer_list<int32_t> l) { return std::set<int32_t>(l); }

}  // namespace

// Catches header, short and malformed lines getting through, commands cut at spaces, and
// case kept.
TEST(ProcessTableParser, Table) {
  auto rows = parseProcessTable(
      "  PID  PPID COMMAND\n"
      "  12    1   /Applications/My App.app/My App  --Flag\n"
      "\n"
      "   \t  \n"
      "  13 1\n"
      "  x  1 cmd\n"
      "  14 +1 cmd\n"
      "99999999999 1 overflow\n"
      "\t15\t2 tabbed\n"
      "  16   3 Mixed CASE Command\n"
      "PIDX 1 starts with pid\n");
  ASSERT_TRUE(rows);
  const std::vector<ProcessRow> expect = {
      {12, 1, "  /applications/my app.app/my app  --flag"},
      {14, 1, "cmd"},
      {16, 3, "mixed case command"},
  };
  EXPECT_EQ(*rows, expect);
  // "\t15\t2 tabbed": tabs are not separators, so "15\t2" is not a number.
}

// Catches bytes that are not UTF-8 being parsed instead of treated as no table.
TEST(ProcessTableParser, InvalidUtf8IsNoTable) {
  EXPECT_FALSE(parseProcessTable("1 0 init\n\xff\n"));
  EXPECT_FALSE(parseProcessTable("1 0 \xc0\xaf overlong\n"));
  EXPECT_FALSE(parseProcessTable("1 0 \xe2\x82\n"));
  EXPECT_TRUE(parseProcessTable("1 0 caf\xc3\xa9 \xf0\x9f\x8e\xb5\n"));
  auto empty = parseProcessTable("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Catches keyword tests: "pro tools" matches "protools" too; browser keywords come first.
TEST(Discovery, CommandKeywordTable) {
  struct Case {
    const char* command;
    bool safari, chrome;
    std::vector<std::string> expect;
  } cases[] = {
      {"/applications/spotify.app", false, false, {"spotify"}},
      {"protoolsengine", false, false, {"pro tools"}},
      {"/applications/pro tools.app", false, false, {"pro tools"}},
      {"google chrome helper", true, false, {"safari", "chrome"}},
      {"ableton live 12 and logic", false, false, {"logic", "ableton"}},
      {"studio one reaper cubase fl studio",
       false,
       false,
       {"reaper", "fl studio", "cubase", "studio one"}},
      {"plain", false, true, {"chrome"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commandKeywords(c.command, c.safari, c.chrome), c.expect) << c.command;
}

// Catches a descendant walk that stops at one generation or loops on a cycle.
TEST(Discovery, DescendantsTable) {
  std::vector<ProcessRow> rows = {{2, 1, ""}, {3, 2, ""}, {4, 3, ""}, {5, 1, ""},
                                  {6, 7, ""}, {7, 6, ""}, {8, 9, ""}};
  auto children = childMap(rows);
  EXPECT_EQ(withDescendants(S({2}), children), S({2, 3, 4}));
  EXPECT_EQ(withDescendants(S({1}), children), S({1, 2, 3, 4, 5}));
  EXPECT_EQ(withDescendants(S({6}), children), S({6, 7}));
  EXPECT_EQ(withDescendants(S({42}), children), S({42}));
}

// Catches the application sweep: descendants, browser sweep by workspace names, command
// keywords over the whole table, and nothing swept for an unknown target.
TEST(Discovery, AppProcessPIDsTable) {
  const std::string apps = R"({"applications": [
      {"pid": 4242, "name": "Spotify", "bundleId": "com.spotify.client"},
      {"pid": 5000, "name": "Safari", "bundleId": "com.apple.Safari"},
      {"pid": 5100, "name": "Safari Technology Preview", "bundleId": "com.apple.SafariTechnologyPreview"},
      {"pid": 5200, "name": "Google Chrome", "bundleId": "com.google.Chrome"}]})";
  World w("", apps, psLines(kTable));
  // Spotify: itself, its descendants, and every command line with "spotify".
  EXPECT_EQ(appProcessPIDs(*w.platform, 4242), S({4242, 4300, 4301}));
  // Safari: the other Safari app by name, and the web content process by command line.
  EXPECT_EQ(appProcessPIDs(*w.platform, 5000), S({5000, 5001, 5100}));
  // Pro Tools is not in the workspace: its own keywords still count. The keyword is
  // "pro tools", so the "protoolsengine" command line is not swept in.
  EXPECT_EQ(appProcessPIDs(*w.platform, 6000), S({6000, 6002}));
  EXPECT_EQ(appProcessPIDs(*w.platform, 6001), S({6000, 6001, 6002}));
  // Chrome: swept by workspace name; no Chrome command line in the table.
  EXPECT_EQ(appProcessPIDs(*w.platform, 5200), S({5200}));
  EXPECT_EQ(appProcessPIDs(*w.platform, 7000), S({7000}));
}

// Catches a missing or unreadable table stopping the sweep: target and browser sweep stay.
TEST(Discovery, AppProcessPIDsWithoutTable) {
  const std::string apps = R"({"applications": [
      {"pid": 5000, "name": "Safari"}, {"pid": 5100, "name": "x", "bundleId": "com.apple.safari.x"}]})";
  World broken("", apps, psLines(kTable, R"(, "invalidUtf8": true)"));
  EXPECT_EQ(appProcessPIDs(*broken.platform, 5000), S({5000, 5100}));
  World absent("", apps, R"({"startFails": true})");
  EXPECT_EQ(appProcessPIDs(*absent.platform, 4242), S({4242}));
}

// Catches the product set missing the host's other helpers, product processes found by
// name or command line, or their descendants.
TEST(Discovery, ProductProcessSet) {
  const std::string apps = R"({"applications": [
      {"pid": 3000, "name": "SOLLAVENT Studio"}, {"pid": 3100, "name": "x", "bundleId": "audio.Tiralo.beta"},
      {"pid": 4242, "name": "Spotify"}]})";
  World w("", apps, psLines(kTable));
  EXPECT_EQ(getAllTiraloAndSelfProcessPIDs(*w.platform), S({800, 900, 901, 950, 951, 3000, 3100}));
  World noTable("", apps, R"({"selfPid": 900, "parentPid": 800, "startFails": true})");
  EXPECT_EQ(getAllTiraloAndSelfProcessPIDs(*noTable.platform), S({800, 900, 3000, 3100}));
}

// Catches translation listing an object twice, keeping unknown pids, or trusting a failed
// read.
TEST(Discovery, TranslationTable) {
  World w(R"({"processes": [
      {"id": 100, "pid": 10}, {"id": 101, "pid": 11, "listed": false},
      {"id": 102, "pid": 12, "translates": false}, {"id": 103, "pid": 13},
      {"id": 104, "pid": 14, "translates": false}],
    "propertyFaults": [{"selector": "ppid", "object": 104, "status": "who?"}]})",
          "", "{}");
  auto objects = translatePIDsToAudioObjects(*w.audio, S({10, 11, 12, 14, 99}));
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects, (std::vector<audio::ObjectID>{100, 101, 102}));
  EXPECT_EQ(getProcessAudioObjectID(*w.audio, 13), 103u);
  EXPECT_EQ(getProcessAudioObjectID(*w.audio, 12), std::nullopt);
  EXPECT_EQ(getProcessAudioObjectID(*w.audio, 99), std::nullopt);
  World listFails(R"({"processes": [{"id": 100, "pid": 10, "translates": false}],
    "propertyFaults": [{"selector": "prs#", "status": -1}]})",
                  "", "{}");
  EXPECT_TRUE(translatePIDsToAudioObjects(*listFails.audio, S({10})).empty());
}

// Catches the two entry points not combining sweep and translation.
TEST(Discovery, ObjectsOfAppAndProduct) {
  World w(objectsFor({800, 900, 901, 950, 4242, 4301, 7000}), "", psLines(kTable));
  auto app = getAppAudioObjectIDs(*w.platform, 4242);
  std::sort(app.begin(), app.end());
  EXPECT_EQ(app, (std::vector<audio::ObjectID>{5242, 5301}));
  auto excluded = getExcludedAudioObjectIDs(*w.platform);
  std::sort(excluded.begin(), excluded.end());
  EXPECT_EQ(excluded, (std::vector<audio::ObjectID>{1800, 1900, 1901, 1950}));
}
