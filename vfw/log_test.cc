/*
 * Tests the logging library: level names, level inheritance along dotted logger names, syslog
 * facilities, message body layout, truncation, per-thread context tags, when syslog is opened, and
 * the in-memory ring buffer. The fixture swaps the syslog-open hook for a recorder and resets the
 * ring and all levels before and after each test, so every test starts from default settings.
 * SyslogCapture collects each emitted line with its priority, so tests compare exact text and
 * facility|severity values. Reconfigure always passes an explicit property map, and an empty map
 * restores the defaults.
 */
#include "vfw/log.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "syslog_capture_for_test.h"
#include "vfw/detail/syslog_sink.h"

namespace vfw {
namespace {

using testing::SyslogCapture;

// One recorded call to the syslog-open hook, kept so tests can check the ident, option and
// facility that were passed.
struct OpenCall {
  std::string ident;
  int option;
  int facility;
};
// Global because the hook is a plain function pointer with no user data; SetUp empties it.
std::vector<OpenCall> g_openCalls;
void RecordOpen(const char* ident, int option, int facility) {
  g_openCalls.push_back({ident, option, facility});
}

class LoggerTest : public ::testing::Test {
 protected:
  // The hook is installed before Reconfigure({}) because reconfiguring may open syslog. The
  // recorded calls are cleared last, so any open caused by setup itself is not counted by a test.
  void SetUp() override {
    previousOpen_ = detail::SetSyslogOpenForTest(&RecordOpen);
    CircularBuffer::Instance().ResetForTest();
    Reconfigure({});
    SyslogCapture::Clear();
    g_openCalls.clear();
  }
  // Clears the thread tag so it cannot leak into the next test on the same thread; the original
  // hook is restored only after the final Reconfigure, which may still call it.
  void TearDown() override {
    Logger::SetThreadContext("");
    CircularBuffer::Instance().ResetForTest();
    Reconfigure({});
    detail::SetSyslogOpenForTest(previousOpen_);
  }
  static void Reconfigure(const PropertyMap& props) { Logger::ReconfigureLevels(&props); }

  SyslogCapture capture_;
  // The hook that was active before SetUp, put back by TearDown.
  detail::SyslogOpenFn previousOpen_ = nullptr;
};

// Names match ignoring case but otherwise exactly, so "WARNING" and "INFO " with a trailing space
// fail, and an empty name means INFO. Level starts at -5 so a legal parse must visibly overwrite
// it; LevelName falls back to "INFO" outside 0..7.
TEST(LogLevelTest, NamesParseIgnoringCaseAndEmptyIsInfo) {
  struct Case {
    const char* text;
    bool legal;
    int level;
  } cases[] = {
      {"TRACE", true, TRACE}, {"debug", true, DEBUG},       {"Diag", true, DIAG},
      {"info", true, INFO},   {"WARN", true, WARN},         {"error", true, ERROR},
      {"FATAL", true, FATAL}, {"disabled", true, DISABLED}, {"", true, INFO},
      {"verbose", false, 0},  {"WARNING", false, 0},        {"INFO ", false, 0},
  };
  for (const Case& c : cases) {
    int level = -5;
    EXPECT_EQ(ParseLevel(c.text, &level), c.legal) << c.text;
    if (c.legal) {
      EXPECT_EQ(level, c.level) << c.text;
    }
  }
  EXPECT_STREQ(LevelName(DISABLED), "DISABLED");
  EXPECT_STREQ(LevelName(-1), "INFO");
  EXPECT_STREQ(LevelName(8), "INFO");
}

// "vqm.qmsh" has no setting of its own and takes DEBUG from "log.vqm". "other" takes the root's
// INFO, so DEBUG is dropped. "vqm.qmsh.quiet.deeper" takes ERROR, so WARN is dropped. The priority
// joins the default facility LOG_AUTH with LOG_DEBUG.
TEST_F(LoggerTest, ChildInheritsNearestConfiguredAncestor) {
  Reconfigure({{"log.vqm", "DEBUG"}, {"log.vqm.qmsh.quiet", "ERROR"}});
  SyslogCapture::Clear();
  VFW_LOG(Logger::Get("vqm.qmsh"), DEBUG, "passes %d", 1);
  VFW_LOG(Logger::Get("other"), DEBUG, "dropped");
  VFW_LOG(Logger::Get("vqm.qmsh.quiet.deeper"), WARN, "dropped too");
  auto lines = SyslogCapture::Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "DEBUG vqm.qmsh passes 1");
  EXPECT_EQ(lines[0].priority, LOG_AUTH | LOG_DEBUG);
  // Loggers under "client" are enabled down to TRACE even though no property names them.
  EXPECT_TRUE(Logger::Get("client.sub")->IsEnabled(TRACE));
}

// The child caches the level it found by walking up, so after reconfiguring the cache must be
// dropped: it now reports the root's ERROR rather than the old DEBUG.
TEST_F(LoggerTest, ReconfigureForgetsCachedInheritedValues) {
  Reconfigure({{"log.cache", "DEBUG"}});
  Logger::Ptr child = Logger::Get("cache.child");
  ASSERT_EQ(child->level(), DEBUG);  // walks up and caches
  Reconfigure({{"log", "ERROR"}});
  EXPECT_EQ(child->level(), ERROR);
  EXPECT_EQ(Logger::Get("cache")->level(), ERROR);
}

// An illegal root level gives exactly one WARN line, with facility LOG_AUTH, and falls back to
// INFO. An empty value also means INFO but gives no warning.
TEST_F(LoggerTest, RootLevelFromLogProperty) {
  struct Case {
    const char* value;
    int level;
    bool warned;
  } cases[] = {
      {"verbose", INFO, true}, {"debug", DEBUG, false}, {"", INFO, false}, {"Error", ERROR, false}};
  for (const Case& c : cases) {
    SyslogCapture::Clear();
    Reconfigure({{"log", c.value}});
    EXPECT_EQ(Logger::Get("")->level(), c.level) << c.value;
    auto warnings = SyslogCapture::Matching("Illegal value for property 'log'");
    if (!c.warned) {
      EXPECT_TRUE(warnings.empty()) << c.value;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.value;
    EXPECT_EQ(warnings[0].text, std::string("WARN  com.veltrane.logger Illegal value for property "
                                            "'log': '") +
                                    c.value + "'. Using 'INFO'.");
    EXPECT_EQ(warnings[0].priority, LOG_AUTH | LOG_WARNING);
  }
}

// Every malformed key, such as a name ending in a dot, or value gives exactly one warning. Logger
// "bad" must keep all defaults afterwards: INFO for syslog and ring, LOG_AUTH, and showmore 0.
TEST_F(LoggerTest, IllegalSettingsAreReportedAndLeaveDefaults) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      {"log.", "DEBUG", "Illegal log name: 'log.'"},
      {"log.bad", "LOUD", "Illegal log level. Property: 'log.bad', value: 'LOUD'"},
      {"logger.facility.*", "nowhere",
       "Illegal value facility name: 'nowhere' for 'logger.facility.*'. Using 'auth'."},
      {"logger.facility.bad", "nowhere",
       "Illegal log facility. Property: 'logger.facility.bad', value: 'nowhere'"},
      {"logger.facility.", "daemon", "Illegal facility name: 'logger.facility.'"},
      {"logger.showmore.", "1", "Illegal log name: 'logger.showmore.'"},
      {"logger.memory.log", "NONE", "Circular buffer log level cannot be NONE. Using 'INFO'."},
      {"logger.memory.log.", "INFO", "Illegal log.memory name: 'logger.memory.log.'"},
      {"logger.memory.log.bad", "LOUD",
       "Illegal log level. Property: 'logger.memory.log.bad', value: 'LOUD'"},
  };
  for (const Case& c : cases) {
    SyslogCapture::Clear();
    Reconfigure({{c.key, c.value}});
    auto hits = SyslogCapture::Matching(c.message);
    ASSERT_EQ(hits.size(), 1u) << c.key;
    EXPECT_EQ(hits[0].text, std::string("WARN  com.veltrane.logger ") + c.message);
    Logger::Ptr bad = Logger::Get("bad");
    EXPECT_EQ(bad->level(), INFO) << c.key;
    EXPECT_EQ(bad->ringLevel(), INFO) << c.key;
    EXPECT_EQ(bad->facility(), LOG_AUTH) << c.key;
    EXPECT_EQ(bad->showMore(), 0) << c.key;
  }
}

// "logger.facility.*" applies to all loggers, and "logger.facility.<program>" overrides it for the
// root and what inherits from it. A per-name key applies only to its subtree. Keys and values
// ignore case, as "LOGGER.FACILITY.net"="Mail" shows.
TEST_F(LoggerTest, FacilitiesByName) {
  const std::string prog = detail::ProgramName();
  struct Case {
    PropertyMap props;
    int root;
    int net;
  } cases[] = {
      {{}, LOG_AUTH, LOG_AUTH},
      {{{"logger.facility.*", "local3"}}, LOG_LOCAL3, LOG_LOCAL3},
      {{{"logger.facility.*", "local3"}, {"logger.facility." + prog, "daemon"}},
       LOG_DAEMON,
       LOG_DAEMON},
      {{{"LOGGER.FACILITY.net", "Mail"}}, LOG_AUTH, LOG_MAIL},
  };
  for (const Case& c : cases) {
    Reconfigure(c.props);
    EXPECT_EQ(Logger::Get("")->facility(), c.root);
    EXPECT_EQ(Logger::Get("net.sub")->facility(), c.net);
  }
  Reconfigure({{"logger.facility.*", "local3"}});
  SyslogCapture::Clear();
  VFW_LOG(Logger::Get("fac"), ERROR, "x");
  ASSERT_EQ(SyslogCapture::Lines().size(), 1u);
  EXPECT_EQ(SyslogCapture::Lines()[0].priority, LOG_LOCAL3 | LOG_ERR);
}

// With the root at TRACE all eight levels pass. Level fields are padded to six characters, with
// DISABLED shortened to "DISAB ". TRACE, DEBUG and DIAG share LOG_DEBUG, and FATAL and DISABLED
// both map to LOG_EMERG. Lines are indexed by level, so this relies on levels running 0..7.
TEST_F(LoggerTest, EachLevelHasItsNameFieldAndSyslogPriority) {
  Reconfigure({{"log", "TRACE"}});
  SyslogCapture::Clear();
  const char* fields[] = {"TRACE ", "DEBUG ", "DIAG  ", "INFO  ",
                          "WARN  ", "ERROR ", "FATAL ", "DISAB "};
  int priorities[] = {LOG_DEBUG,   LOG_DEBUG, LOG_DEBUG, LOG_INFO,
                      LOG_WARNING, LOG_ERR,   LOG_EMERG, LOG_EMERG};
  Logger::Ptr log = Logger::Get("lv");
  for (int l = TRACE; l <= DISABLED; ++l) VFW_LOG(log, l, "m");
  auto lines = SyslogCapture::Lines();
  ASSERT_EQ(lines.size(), 8u);
  for (int l = TRACE; l <= DISABLED; ++l) {
    EXPECT_EQ(lines[l].text, std::string(fields[l]) + "lv m");
    EXPECT_EQ(lines[l].priority, LOG_AUTH | priorities[l]) << l;
  }
}

TEST_F(LoggerTest, BodyLayout) {
  struct Case {
    const char* logger;
    int showMore;
    const char* tag;
    const char* file;
    int line;
    const char* function;
    const char* expected;
  } cases[] = {
      {"vqm.qmsh", 0, "", "src/a.cc", 12, "Run", "INFO  vqm.qmsh hi"},
      {"client", 0, "", "src/a.cc", 12, "Run", "INFO  hi"},
      {"client.x", 0, "", "src/a.cc", 12, "Run", "INFO  hi"},
      {"clientx", 0, "", "src/a.cc", 12, "Run", "INFO  clientx hi"},
      {"vqm.qmsh", 7, "", "src/a.cc", 12, "Run", "INFO  vqm.qmsh \"a.cc:12:Run()\" hi"},
      {"vqm.qmsh", 1, "", "src/a.cc", 12, "Run", "INFO  vqm.qmsh \"a.cc\" hi"},
      {"vqm.qmsh", 3, "", "a.cc", 0, "Run", "INFO  vqm.qmsh \"a.cc\" hi"},
      {"vqm.qmsh", 2, "", "a.cc", 12, "Run", "INFO  vqm.qmsh hi"},
      {"vqm.qmsh", 6, "", "a.cc", 12, "Run", "INFO  vqm.qmsh \":Run()\" hi"},
      {"vqm.qmsh", 7, "", nullptr, 12, "Run", "INFO  vqm.qmsh \":Run()\" hi"},
      {"vqm.qmsh", 5, "", "a.cc", 12, nullptr, "INFO  vqm.qmsh \"a.cc\" hi"},
      {"vqm.qmsh", 4, "", "a.cc", 12, nullptr, "INFO  vqm.qmsh hi"},
      {"vqm.qmsh", 0, "s42", "a.cc", 12, "Run", "INFO  <s42> vqm.qmsh hi"},
      {"client.y", 1, "s42", "a.cc", 12, "Run", "INFO  <s42> \"a.cc\" hi"},
  };
  for (const Case& c : cases) {
    Logger::Ptr log = Logger::Get(c.logger);
    log->SetShowMore(c.showMore);
    Logger::SetThreadContext(c.tag);
    // FormatBody only builds the body text and does not send it, so it tests layout without
    // syslog.
    EXPECT_EQ(log->FormatBody(INFO, c.file, c.line, c.function, "hi"), c.expected);
  }
}

// The global showmore 7 applies to "sm", while "logger.showmore.plain" sets 0 for the plain
// subtree. The line is taken before the call because the macro records its call site. The function
// shows as TestBody because gtest runs each test body in a method of that name.
TEST_F(LoggerTest, ShowMoreFromConfiguration) {
  Reconfigure({{"logger.showmore", "7"}, {"logger.showmore.plain", "0"}});
  SyslogCapture::Clear();
  int line = __LINE__ + 1;
  VFW_LOG(Logger::Get("sm"), INFO, "text");
  VFW_LOG(Logger::Get("plain.sub"), INFO, "text");
  auto texts = SyslogCapture::Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "INFO  sm \"log_test.cc:" + std::to_string(line) + ":TestBody()\" text");
  EXPECT_EQ(texts[1], "INFO  plain.sub text");

  // A negative showmore ends up as 0.
  Reconfigure({{"logger.showmore", "-1"}});
  EXPECT_EQ(Logger::Get("sm")->showMore(), 0);
}

// The 600-character text leaves a 511-character body that includes the "ERROR long " prefix, both
// through VFW_LOG and through FormatBody directly.
TEST_F(LoggerTest, BodyIsCutAt511Characters) {
  std::string long_text(600, 'x');
  VFW_LOG(Logger::Get("long"), ERROR, "%s", long_text.c_str());
  auto texts = SyslogCapture::Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].size(), 511u);
  EXPECT_EQ(texts[0].substr(0, 12), "ERROR long x");
  EXPECT_EQ(Logger::Get("long")->FormatBody(INFO, nullptr, 0, nullptr, long_text).size(), 511u);
}

// SetThreadContext returns the previous tag. A new thread starts with an empty tag, so its body
// lacks "<b>", while Get hands both threads the same logger pointer.
TEST_F(LoggerTest, ThreadContextIsPerThread) {
  EXPECT_EQ(Logger::SetThreadContext("a"), "");
  EXPECT_EQ(Logger::SetThreadContext("b"), "a");
  Logger::Ptr log = Logger::Get("ctx");
  std::string other;
  Logger::Ptr otherLogger;
  std::thread t([&] {
    other = log->FormatBody(INFO, nullptr, 0, nullptr, "m");
    otherLogger = Logger::Get("ctx");
  });
  t.join();
  EXPECT_EQ(other, "INFO  ctx m");
  EXPECT_EQ(otherLogger, log);  // one logger per name, whichever thread asks
  EXPECT_EQ(log->FormatBody(INFO, nullptr, 0, nullptr, "m"), "INFO  <b> ctx m");
}

// The first reconfiguration opens syslog with the program name, LOG_PID and LOG_AUTH, and the
// second does not open it again. ResetSyslogOpenedForTest clears the once-only state between
// phases. "logger.openlog.<program>"="No" suppresses opening, and without it the first logged line
// opens syslog lazily.
TEST_F(LoggerTest, OpenlogOncePerProcessUnlessDisabled) {
  const std::string prog = detail::ProgramName();
  detail::ResetSyslogOpenedForTest();
  Reconfigure({});
  Reconfigure({});
  ASSERT_EQ(g_openCalls.size(), 1u);
  EXPECT_EQ(g_openCalls[0].ident, prog);
  EXPECT_EQ(g_openCalls[0].option, LOG_PID);
  EXPECT_EQ(g_openCalls[0].facility, LOG_AUTH);

  g_openCalls.clear();
  detail::ResetSyslogOpenedForTest();
  Reconfigure({{"logger.openlog." + prog, "No"}});
  EXPECT_TRUE(g_openCalls.empty());

  // Without any configuration the first line sets the destination up.
  detail::ResetSyslogOpenedForTest();
  VFW_LOG(Logger::Get("lazy"), ERROR, "first");
  EXPECT_EQ(g_openCalls.size(), 1u);
}

// A destination file other than syslog is tried and, when it cannot be opened, reported with a
// bare LOG_ERR priority. The report is expected only for effective uid 0. Either way, later lines
// still go to syslog.
TEST_F(LoggerTest, OtherDestinationIsReportedToRootAndIgnored) {
  Reconfigure({{"logger.destination", "/tmp/vfw-log"}});
  auto reports = SyslogCapture::Matching("Could not open /tmp/vfw-log: ");
  EXPECT_EQ(reports.size(), ::geteuid() == 0 ? 1u : 0u);
  if (!reports.empty()) {
    EXPECT_EQ(reports[0].priority, LOG_ERR);
  }
  SyslogCapture::Clear();
  VFW_LOG(Logger::Get("dest"), ERROR, "still syslog");
  EXPECT_EQ(SyslogCapture::Texts(), std::vector<std::string>{"ERROR dest still syslog"});
}

// --- ring ---------------------------------------------------------------------

constexpr char kMarker[] = "\n_cbuf_END__\n";

// A ring line holds at most 1024 bytes plus a line feed, so each slot is 1025 bytes. Nine lines
// fill bytes 0..9224, and the tenth does not fit in the remaining 1015. The tail is therefore
// padded with spaces, the tenth line goes to bytes 0..1023, and the 13-byte marker at 1024
// overwrites the start of line two.
TEST_F(LoggerTest, RingWrapsWithSpacesAndMarkerFollowsNewest) {
  CircularBuffer& ring = CircularBuffer::Instance();
  ring.SetActivated(true);
  ring.Init(10240);
  ASSERT_TRUE(ring.initialized());
  // Bodies longer than a ring line, so every line is cut to 1024 bytes.
  for (int i = 0; i < 10; ++i) ring.Write(std::string(2000, static_cast<char>('A' + i)));
  std::string bytes = ring.Contents();
  ASSERT_EQ(bytes.size(), 10240u);

  // Header: "_cbuf ", local time as "YYYY-MM-DD HH:MM:SS +ZZZZ", the host
  // name up to its first dot, program[pid], ": ".
  ASSERT_EQ(bytes.substr(0, 6), "_cbuf ");
  // In shape, 'd' stands for any digit, 's' for a '+' or '-' sign, and anything else must match
  // exactly.
  const std::string shape = "dddd-dd-dd dd:dd:dd sdddd";
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = bytes[6 + i];
    bool ok = shape[i] == 'd'   ? isdigit(static_cast<unsigned char>(c)) != 0
              : shape[i] == 's' ? (c == '+' || c == '-')
                                : c == shape[i];
    EXPECT_TRUE(ok) << bytes.substr(0, 40);
  }
  char host[256] = {};
  // Passing one byte less than the array, which starts zeroed, keeps a terminating zero even if
  // the name is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string shortHost(host);
  shortHost = shortHost.substr(0, shortHost.find('.'));
  std::string rest =
      " " + shortHost + " " + detail::ProgramName() + "[" + std::to_string(::getpid()) + "]: JJJ";
  EXPECT_EQ(bytes.substr(6 + shape.size(), rest.size()), rest);

  // The tenth line went to the start, the marker right behind it.
  EXPECT_EQ(bytes.substr(1000, 24), std::string(24, 'J'));
  EXPECT_EQ(bytes.substr(1024, 13), kMarker);
  EXPECT_EQ(bytes.find(kMarker), 1024u);
  EXPECT_EQ(bytes.find(kMarker, 1025), std::string::npos);
  // Line two lost its start to the marker; lines two to nine are intact
  // otherwise, each ended by a line feed at 1025 * k - 1.
  for (int k = 1; k <= 8; ++k) {
    // For k=1 this gives 2049, the line feed ending line two, which occupies bytes 1025..2049.
    size_t end = 1025 * static_cast<size_t>(k + 1) - 1;
    EXPECT_EQ(bytes[end - 1], static_cast<char>('A' + k)) << k;
    EXPECT_EQ(bytes[end], '\n') << k;
  }
  EXPECT_EQ(bytes.substr(2050, 6), "_cbuf ");  // start of the third line
  // Behind the ninth line: spaces to the end of the ring.
  EXPECT_EQ(bytes.substr(9225), std::string(10240 - 9225, ' '));
}

// Init before SetActivated(true) does nothing and reports "not activated", so the 20000 request
// leaves no ring. Init(100) is raised to the 10240-byte minimum, filled with zero bytes. A second
// Init only reports and keeps the existing ring.
TEST_F(LoggerTest, RingInitReportsStateAndKeepsMinimumSize) {
  Reconfigure({{"log.com.veltrane.logger", "INFO"}});
  CircularBuffer& ring = CircularBuffer::Instance();
  ring.ResetForTest();
  SyslogCapture::Clear();
  ring.Init(20000);
  EXPECT_FALSE(ring.initialized());
  ring.SetActivated(true);
  ring.Init(100);
  ring.Init(100);
  EXPECT_EQ(ring.Contents(), std::string(10240, '\0'));
  EXPECT_EQ(SyslogCapture::Texts(),
            (std::vector<std::string>{
                "INFO  com.veltrane.logger CircularBuffer.init() -  not activated",
                "INFO  com.veltrane.logger CircularBuffer.init() - initalized and enabled",
                "INFO  com.veltrane.logger CircularBuffer.init() - already initialized"}));
}

// bufsize is in KiB, so 12 gives 12288 bytes. The ring has its own levels: IsEnabled(DEBUG) is
// true because the ring admits DEBUG while syslog is at WARN. TRACE reaches neither destination,
// and "ring.quiet" at ring level ERROR sends WARN to syslog only. The marker sits right after the
// newest line.
TEST_F(LoggerTest, RingFromConfigurationHasItsOwnLevel) {
  Reconfigure({});
  EXPECT_EQ(SyslogCapture::Matching("circular buffer is not enabled").size(), 1u);
  EXPECT_FALSE(CircularBuffer::Instance().initialized());

  Reconfigure({{"logger.memory.enabled", "yes"},
               {"logger.memory.bufsize", "12"},
               {"logger.memory.log", "DEBUG"},
               {"logger.memory.log.ring.quiet", "ERROR"},
               {"log", "WARN"}});
  ASSERT_EQ(CircularBuffer::Instance().Contents().size(), 12u * 1024);
  SyslogCapture::Clear();
  Logger::Ptr log = Logger::Get("ring");
  EXPECT_TRUE(log->IsEnabled(DEBUG));  // the ring admits it, syslog does not
  VFW_LOG(log, DEBUG, "ring only");
  VFW_LOG(log, TRACE, "nowhere");
  VFW_LOG(Logger::Get("ring.quiet"), WARN, "syslog only");
  std::string bytes = CircularBuffer::Instance().Contents();
  EXPECT_NE(bytes.find("]: DEBUG ring ring only\n_cbuf_END__\n"), std::string::npos);
  EXPECT_EQ(bytes.find("nowhere"), std::string::npos);
  EXPECT_EQ(bytes.find("syslog only"), std::string::npos);
  EXPECT_EQ(SyslogCapture::Texts(), std::vector<std::string>{"WARN  ring.quiet syslog only"});
}

// A negative, zero or overflowing KiB count each leaves the ring at its 10240-byte minimum.
TEST_F(LoggerTest, RingSizeOutOfRangeFallsBackToMinimum) {
  for (const char* kib : {"-5", "0", "99999999999999999999"}) {
    CircularBuffer::Instance().ResetForTest();
    Reconfigure({{"logger.memory.enabled", "true"}, {"logger.memory.bufsize", kib}});
    EXPECT_EQ(CircularBuffer::Instance().Contents().size(), 10240u) << kib;
  }
}

}  // namespace
}  // namespace vfw
