// zeltview's arguments: operands and options as a table, credentials from the settings file
// before the environment, refusals, and the page address the client site names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vorn/zeltview/zeltview.h"

namespace vz = vorn::zeltview;

namespace {

std::map<std::string, std::string> g_env;
const char* env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

std::string parse(const std::vector<std::string>& args, vz::Options& o) { return vz::parseOptions(args, &env, o); }

}  // namespace

TEST(ZeltviewOptions, OperandsAndOptions) {
  g_env = {{"VORN_CAMERA_USER", "admin"}, {"VORN_CAMERA_PASSWORD", "s3cret"}};
  vz::Options o;
  ASSERT_EQ(parse({"--port", "8080", "cam.local", "--out", "/tmp/x", "--at", "500,1500,4000", "--size", "400x300",
                   "--for", "6000"},
                  o),
            "");
  EXPECT_EQ(o.host, "cam.local");
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.outDir, "/tmp/x");
  EXPECT_EQ(o.atMs, (std::vector<uint32_t>{500, 1500, 4000}));
  EXPECT_EQ(o.width, 400);
  EXPECT_EQ(o.height, 300);
  EXPECT_EQ(o.endMs, 6000u);
  EXPECT_FALSE(o.show);
  EXPECT_EQ(o.user, "admin");
  EXPECT_EQ(o.password, "s3cret");
  EXPECT_EQ(vz::pageAddress(o), "http://admin:s3cret@cam.local:8080/");

  g_env.clear();
  vz::Options bare;
  ASSERT_EQ(parse({"--show", "10.0.0.7"}, bare), "");
  EXPECT_TRUE(bare.show);
  EXPECT_EQ(bare.port, 80);
  EXPECT_EQ(vz::pageAddress(bare), "http://10.0.0.7:80/");  // no user: no user information
}

TEST(ZeltviewOptions, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string reasonPart;
  };
  const std::vector<Case> cases = {
      {{}, {}, "address is missing"},
      {{"a", "b"}, {}, "one camera address"},
      {{"--port", "0", "h"}, {}, "--port"},
      {{"--port", "65536", "h"}, {}, "--port"},
      {{"--port", "8x", "h"}, {}, "--port"},
      {{"--port"}, {}, "--port"},
      {{"--at", "900,100", "h"}, {}, "ascending"},
      {{"--at", "1,,2", "h"}, {}, "ascending"},
      {{"--size", "10x300", "h"}, {}, "--size"},
      {{"--size", "300", "h"}, {}, "--size"},
      {{"--show", "--at", "100", "h"}, {}, "exclude"},
      {{"--bogus", "h"}, {}, "unknown option"},
      {{"u@h"}, {}, "not a host name"},
      {{"h/x"}, {}, "not a host name"},
      {{"h"}, {{"VORN_CAMERA_USER", "ad min"}}, "user or password"},
      {{"h"}, {{"VORN_CAMERA_USER", "a:b"}}, "user or password"},
      {{"h"}, {{"VORN_CAMERA_USER", "a"}, {"VORN_CAMERA_PASSWORD", "x/y"}}, "user or password"},
      {{"h"}, {{"VORN_CAMERA_USER", "a"}, {"VORN_CAMERA_PASSWORD", "50%41"}}, "user or password"},
      {{"h"}, {{"VORN_CAMERA_PASSWORD", "pw"}}, "without a user"},
      {{"--settings", "/nonexistent/cam.ini", "h"}, {}, "cannot read the settings file"},
  };
  for (const auto& c : cases) {
    g_env = c.env;
    vz::Options o;
    const std::string why = parse(c.args, o);
    EXPECT_NE(why.find(c.reasonPart), std::string::npos) << "args " << testing::PrintToString(c.args) << ": " << why;
  }
}

// The settings file gives the credentials and the environment's are then not read.
TEST(ZeltviewOptions, SettingsFileBeforeEnvironment) {
  char tmpl[] = "/tmp/zeltview-options-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/camera.ini";
  std::ofstream(file) << "[Camera]\r\nUser=operator\r\nPassword=p@ss\r\n";
  g_env = {{"VORN_CAMERA_USER", "admin"}, {"VORN_CAMERA_PASSWORD", "other"}};
  vz::Options o;
  ASSERT_EQ(parse({"--settings", file, "127.0.0.1", "--port", "81"}, o), "");
  EXPECT_EQ(o.user, "operator");
  EXPECT_EQ(o.password, "p@ss");
  EXPECT_EQ(vz::pageAddress(o), "http://operator:p@ss@127.0.0.1:81/");  // the last '@' ends the user information
  std::filesystem::remove_all(dir);
}

// Every option of the usage is one parseOptions takes, so checkArguments and the parser agree.
TEST(ZeltviewOptions, UsageListsTheParsedOptions) {
  g_env.clear();
  for (const auto& opt : vz::usage().options) {
    vz::Options o;
    std::vector<std::string> args = {opt.name};
    if (!opt.value.empty()) args.push_back(opt.name == "--size" ? "100x100" : opt.name == "--out" ? "/tmp" : "100");
    if (opt.name == "--settings") continue;  // needs a file (above)
    args.push_back("h");
    EXPECT_EQ(parse(args, o), "") << opt.name;
  }
}
