/*
 * Turns typed time text into microsecond counts, and microsecond counts back into text.
 * ParseDuration picks a parser by the text's shape: plain decimal seconds go to ParseDecimal,
 * clock form to ParseClock, and number-unit pairs to ParseUnits. ParseTimePoint either reads a
 * calendar date through ParseDate and the C time functions or subtracts a unit-form span from the
 * caller's now. Every parser returns null rather than a partial value. The Format functions clamp
 * negatives to zero and truncate rather than round.
 */
#include "time_text.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace qmreplay {

namespace {

// Microseconds per second, the unit every parser returns.
constexpr int64_t kSecond = 1'000'000;

// A non-negative decimal number with an optional fraction, in micro-units.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  int64_t w = 0;
  // An empty string has neither a whole part nor a dot, so it is null; ".25" keeps an empty whole
  // part beside a fraction and gives 250'000.
  if (whole.empty() && dot == std::string_view::npos) return std::nullopt;
  if (!whole.empty()) {
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), w);
    // The whole part must be all digits and at most 1e12, so w * kSecond fits in int64;
    // "99999999999999999" is null.
    if (ec != std::errc() || end != whole.data() + whole.size() || w > 1'000'000'000'000) {
      return std::nullopt;
    }
  }
  int64_t frac = 0;
  if (dot != std::string_view::npos) {
    const std::string_view f = s.substr(dot + 1);
    // A trailing dot with no digits after it, as in "1.", is null.
    if (f.empty() || (whole.empty() && f.empty())) return std::nullopt;
    // Each fraction digit is weighted by a scale that shrinks tenfold: "1.5" gives 1'000'000 + 5 *
    // 100'000 = 1'500'000. Digits past the sixth add nothing, because the scale has reached zero.
    int64_t scale = kSecond;
    for (char c : f) {
      if (c < '0' || c > '9') return std::nullopt;
      scale /= 10;
      frac += (c - '0') * scale;
    }
  }
  return w * kSecond + frac;
}

std::optional<int64_t> ParseClock(std::string_view text) {
  int64_t total = 0;
  int parts = 0;
  // Each field before a colon is a whole number that total carries down one unit per field; only
  // the last field may have a fraction. For "1:02:03", total becomes 1 s, then 62 s, and the
  // return is 62 * 60 + 3 = 3723 s.
  while (true) {
    const size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    if (colon == std::string_view::npos) {
      auto sec = ParseDecimal(part);
      // A seconds field that follows a colon must stay below 60, so "1:60" is null; a lone field
      // has no such cap.
      if (!sec || (parts > 0 && *sec >= 60 * kSecond)) return std::nullopt;
      return total * 60 + *sec;
    }
    // At most two colons and no empty field, so "1:2:3:4" and "1::2" are null.
    if (++parts > 2 || part.empty()) return std::nullopt;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size() || v < 0 || v > 1'000'000) {
      return std::nullopt;
    }
    // Only the first field may reach 60 or more (up to 1'000'000); the minutes of h:m:s must stay
    // below 60.
    if (parts > 1 && v >= 60) return std::nullopt;
    total = total * 60 + v * kSecond;
    text.remove_prefix(colon + 1);
  }
}

// Microseconds per unit suffix; 0 marks an unknown suffix, which ParseUnits rejects.
int64_t UnitMicros(std::string_view unit) {
  if (unit == "ms") return 1000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  if (unit == "d") return 86400 * kSecond;
  if (unit == "w") return 7 * 86400 * kSecond;
  return 0;
}

// The digits-and-dot prefix of `s`.
size_t NumberLength(std::string_view s) {
  // Dots are counted as well, so "1.2.3" reaches ParseDecimal whole, and ParseDecimal rejects it
  // at the second dot.
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  return i;
}

// "1h30m", "500ms": every number carries a unit.
std::optional<int64_t> ParseUnits(std::string_view text) {
  int64_t total = 0;
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    const size_t n = NumberLength(text);
    // Every unit needs a number before it, so "h" gives n == 0 and is null.
    if (n == 0) return std::nullopt;
    const auto value = ParseDecimal(text.substr(0, n));
    text.remove_prefix(n);
    size_t u = 0;
    while (u < text.size() && text[u] >= 'a' && text[u] <= 'z') ++u;
    const int64_t unit = UnitMicros(text.substr(0, u));
    if (!value || unit == 0) return std::nullopt;
    // value is in micro-units; scale without overflowing for sane inputs.
    total += *value / kSecond * unit + *value % kSecond * unit / kSecond;
    text.remove_prefix(u);
  }
  return total;
}

template <typename T>
bool TakeNumber(std::string_view& s, size_t digits, T& out) {
  // The first `digits` bytes must all be taken as the number, so "1:" fails for a two-digit hour;
  // on failure `s` is left as it was.
  if (s.size() < digits) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + digits, out);
  if (ec != std::errc() || end != s.data() + digits) return false;
  s.remove_prefix(digits);
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

std::optional<int64_t> ParseDate(std::string_view s) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!TakeNumber(s, 4, year) || !TakeChar(s, '-') || !TakeNumber(s, 2, month) ||
      !TakeChar(s, '-') || !TakeNumber(s, 2, day)) {
    return std::nullopt;
  }
  // A bare date, or a date with only "Z" after it, means midnight. Anything else must lead into
  // HH:MM through a space or 'T', with :SS optional.
  if (!s.empty() && s != "Z") {
    if (!TakeChar(s, ' ') && !TakeChar(s, 'T')) return std::nullopt;
    if (!TakeNumber(s, 2, hour) || !TakeChar(s, ':') || !TakeNumber(s, 2, minute)) {
      return std::nullopt;
    }
    if (TakeChar(s, ':') && !TakeNumber(s, 2, second)) return std::nullopt;
  }
  const bool utc = TakeChar(s, 'Z');
  if (!s.empty()) return std::nullopt;
  // A second of 60 passes, to allow a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 leaves mktime to decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  // mktime and timegm both rewrite tm in place, so the fields as asked are kept for the check
  // below.
  const std::tm asked = tm;
  const time_t t = utc ? timegm(&tm) : mktime(&tm);
  // mktime moves 31 February to March; such a date was not a real one.
  if (t == static_cast<time_t>(-1) || tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) {
    return std::nullopt;
  }
  return static_cast<int64_t>(t) * kSecond;
}

}  // namespace

std::optional<int64_t> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // All digits and dots means plain seconds ("90"); a colon means clock form ("1:30"); anything
  // else must be number-unit pairs.
  if (NumberLength(text) == text.size()) return ParseDecimal(text);
  if (text.find(':') != std::string_view::npos) return ParseClock(text);
  return ParseUnits(text);
}

std::optional<int64_t> ParseTimePoint(std::string_view text, int64_t now_us) {
  if (text == "now") return now_us;
  // The length check keeps text[4] in range; "2026-12-13..." goes to ParseDate, while "2h" does
  // not.
  if (text.size() >= 10 && text[4] == '-') return ParseDate(text);
  // A relative time needs its unit: "2" alone says nothing.
  if (NumberLength(text) == text.size()) return std::nullopt;
  const auto ago = ParseUnits(text);
  if (!ago) return std::nullopt;
  // The span counts back from now: "2h" gives now_us - 7'200'000'000.
  return now_us - *ago;
}

std::string FormatOffset(int64_t us) {
  if (us < 0) us = 0;
  const int64_t ms = us / 1000;
  const int64_t s = ms / 1000;
  char buf[48];
  // 3'723'005'000 us gives ms 3'723'005 and s 3723, shown as "1:02:03.005"; below an hour, minutes
  // are not padded, as in "1:23.456".
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                  static_cast<long long>(ms % 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld.%03lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60), static_cast<long long>(ms % 1000));
  }
  return buf;
}

std::string FormatDuration(int64_t us) {
  if (us < 0) us = 0;
  const long long s = us / kSecond;
  char buf[48];
  // Seconds are dropped once there are hours: 7380 s gives "2h03m", and 245 s gives "4m05s".
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s / 60 % 60);
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%llds", s);
  }
  return buf;
}

std::string FormatLocalTime(int64_t us) {
  // Sub-second digits are truncated, and the time is shown in the process's local zone.
  const time_t t = static_cast<time_t>(us / kSecond);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace qmreplay
