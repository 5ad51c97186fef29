// Durations, time points and their display.
#include "time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qmreplay {
namespace {

// Microseconds per second, used to write the expected values.
constexpr int64_t kS = 1'000'000;

TEST(TimeTextTest, Durations) {
  const struct {
    const char* text;
    std::optional<int64_t> us;
  } cases[] = {
      {"90", 90 * kS},           {"1.5", 1'500'000},     {".25", 250'000},
      {"1:30", 90 * kS},         {"1:02:03", 3723 * kS}, {"0:00.5", 500'000},
      {"2h", 7200 * kS},         {"1h30m", 5400 * kS},   {"500ms", 500'000},
      {"1.5m", 90 * kS},         {"3d", 3 * 86400 * kS}, {"1w", 7 * 86400 * kS},
      {"", std::nullopt},        {"-5", std::nullopt},   {"2x", std::nullopt},
      {"h", std::nullopt},       {"1:60", std::nullopt}, {"1::2", std::nullopt},
      {"1:2:3:4", std::nullopt}, {"1.", std::nullopt},   {"99999999999999999", std::nullopt},
  };
  // The null cases cover each rejection path: empty text, a sign, an unknown unit, a missing
  // number, a seconds field of 60, an empty field, too many fields, a trailing dot and a whole
  // part over the cap.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.us) << c.text;
}

TEST(TimeTextTest, TimePoints) {
  // Local dates are read in the machine's zone; pin it for the test.
  setenv("TZ", "UTC", 1);
  tzset();
  // A fixed now makes the relative cases exact: "1d12h" is 36 hours before it.
  const int64_t now = 1'765'000'000 * kS;
  const struct {
    const char* text;
    std::optional<int64_t> us;
  } cases[] = {
      {"now", now},
      {"2h", now - 7200 * kS},
      {"1d12h", now - 36 * 3600 * kS},
      {"2026-12-13", 1'797'120'000 * kS},
      {"2026-12-13 01:30", 1'797'125'400 * kS},
      {"2026-12-13T01:30:15", 1'797'125'415 * kS},
      {"2026-12-13T01:30:15Z", 1'797'125'415 * kS},
      {"2026-02-31", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-13 1:30", std::nullopt},
      {"2026-12-13 01:30 tomorrow", std::nullopt},
      {"2", std::nullopt},
      {"yesterday", std::nullopt},
  };
  // "2026-02-31" is null because mktime moves it into March; "2026-12-13 1:30" is null because the
  // hour needs two digits.
  for (const auto& c : cases) EXPECT_EQ(ParseTimePoint(c.text, now), c.us) << c.text;
}

TEST(TimeTextTest, Formats) {
  EXPECT_EQ(FormatOffset(0), "0:00.000");
  EXPECT_EQ(FormatOffset(83'456'789), "1:23.456");
  EXPECT_EQ(FormatOffset(3723 * kS + 5000), "1:02:03.005");
  EXPECT_EQ(FormatDuration(7 * kS), "7s");
  EXPECT_EQ(FormatDuration(245 * kS), "4m05s");
  EXPECT_EQ(FormatDuration(7380 * kS), "2h03m");
}

}  // namespace
}  // namespace qmreplay
