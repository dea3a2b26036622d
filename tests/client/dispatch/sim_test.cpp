// `plaxon sim` end to end against a stand-in app socket: the request each
// sub-verb sends, and the checks made before anything is sent.
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "support.hpp"

namespace plaxon::client {
namespace {
using Words = std::vector<std::string>;

// Each test has its own home directory, and the app's socket lies inside it, so the client can
// only find the app that the test itself starts.
class Sim : public ::testing::Test {
 protected:
  // Puts the program and "sim" in front, so the tables give only the sub-verb and what follows it.
  testing::ProgramRun run(Words args) {
    args.insert(args.begin(), {testing::plaxon_binary().string(), "sim"});
    return testing::run_program(args, testing::base_env(dir_.path()));
  }
  // Has to match the path the client derives from HOME, which base_env sets to the directory's
  // "home".
  std::filesystem::path socket() const {
    return dir_ / "home" / "Library" / "Application Support" / "dev.plaxon.app" / "app.sock";
  }
  testing::TempDir dir_;
};

TEST_F(Sim, EachSubVerbSendsItsTargetArgumentsAndText) {
  struct Case {
    Words args;
    std::string target;
    std::string arguments;  // the "arguments" member as sent
    std::string text;
    // Rows that leave this out expect text; only a row with --json names another format.
    std::string format = "text";
  };
  // Values travel as strings even when they are numbers: tap 200 400 sends "x":"200". Positional
  // words get fixed names, so swipe 10 20 30 40 fills x, y, x2 and y2. Rotate without a direction
  // sends right, but with --orientation it sends no direction. The words of text are joined in the
  // request's text member and leave the arguments empty.
  const Case cases[] = {
      {{"list", "--device", "iPhone 16", "--json"}, "list", R"({"device":"iPhone 16"})", "", "json"},
      {{"attach"}, "attach", "{}", ""},
      {{"launch", "build/My.app", "--bundle-id", "dev.me.app"},
       "launch",
       R"({"app":"build/My.app","bundle-id":"dev.me.app"})",
       ""},
      {{"open-url", R"(myapp://a"b\c)"}, "open-url", R"({"url":"myapp://a\"b\\c"})", ""},
      {{"inspect", "--marker", "OK", "--match", "value"}, "inspect", R"({"marker":"OK","match":"value"})", ""},
      {{"inspect", "10.5", "20"}, "inspect", R"({"x":"10.5","y":"20"})", ""},
      {{"tap", "200", "400", "--duration", "0.25"}, "tap", R"({"x":"200","y":"400","duration":"0.25"})", ""},
      {{"tap", "--label", "OK", "--device", "d1"}, "tap", R"({"label":"OK","device":"d1"})", ""},
      {{"swipe", "10", "20", "30", "40"}, "swipe", R"({"x":"10","y":"20","x2":"30","y2":"40"})", ""},
      {{"touch-path", "--points", "[[1,2]]"}, "touch-path", R"({"points":"[[1,2]]"})", ""},
      {{"text", "me@example.com", "now"}, "text", "{}", "me@example.com now"},
      {{"key", "return", "--count", "3"}, "key", R"({"name":"return","count":"3"})", ""},
      {{"button", "home"}, "button", R"({"name":"home"})", ""},
      {{"rotate"}, "rotate", R"({"direction":"right"})", ""},
      {{"rotate", "left"}, "rotate", R"({"direction":"left"})", ""},
      {{"rotate", "--orientation", "portrait"}, "rotate", R"({"orientation":"portrait"})", ""},
      {{"logs", "--tail", "50", "--level", "error", "--filter", "net"},
       "logs",
       R"({"tail":"50","level":"error","filter":"net"})",
       ""},
      {{"crash-report"}, "crash-report", "{}", ""},
      {{"keyboard", "hide"}, "keyboard", R"({"state":"hide"})", ""},
  };
  // One app serves the whole table, so each row compares the number of requests before and after
  // its run.
  testing::FakeApp app(socket(), "done\n");
  for (const auto& c : cases) {
    const std::string label = c.args.front();
    const auto before = app.requests().size();
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << label << ": " << r.err;
    EXPECT_EQ(r.out, "done\n") << label;
    // The app records a request before it replies, so once the client has printed the reply the
    // entry is there to count.
    ASSERT_EQ(app.requests().size(), before + 1) << label;
    const std::string line = app.requests().back();
    auto request = json::parse(line);
    ASSERT_TRUE(request) << line;
    EXPECT_EQ(*request->find("op")->string(), "sim") << label;
    EXPECT_EQ(*request->find("format")->string(), c.format) << label;
    EXPECT_EQ(*request->find("target")->string(), c.target) << label;
    EXPECT_EQ(*request->find("agent")->string(), "") << label;
    EXPECT_EQ(*request->find("text")->string(), c.text) << label;
    // The arguments must be the last member and match byte for byte, which fixes their order and
    // escaping too: a"b\c has to arrive as a\"b\\c.
    EXPECT_TRUE(line.ends_with(",\"arguments\":" + c.arguments + "}")) << line;
  }
}

TEST_F(Sim, RefusalsSendNothing) {
  {
    // No app: refused before anything else, also with --json.
    const auto r = run({"list", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "plaxon: app is not running (no control socket at " + socket().string() + ")\n");
  }
  {
    // The app has to be running here, or the refusal for a missing app would come first and hide
    // the one for the arguments.
    testing::FakeApp app(socket(), "done\n");
    const auto tap = run({"tap"});
    // The parser accepts tap with nothing after it, so the verb itself refuses with 1. One
    // coordinate without the other does not get past the parser, which gives 2.
    EXPECT_EQ(tap.status, 1);
    EXPECT_EQ(tap.err, "plaxon: tap needs X Y or --label (e.g. `plaxon sim tap 200 400`)\n");
    // X without Y is the parser's refusal.
    EXPECT_EQ(run({"tap", "200"}).status, 2);
    EXPECT_TRUE(app.requests().empty());
  }
  // The app's error reply is the verb's failure.
  testing::FakeApp app(socket(), "error: nothing is booted\n");
  const auto r = run({"screenshot", "--out", "/tmp/s.png"});
  // A reply that starts with "error:" turns the status into 1, while the text is still printed on
  // standard output like any other reply.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: nothing is booted\n");
}

}  // namespace
}  // namespace plaxon::client
