// Times as the reviewer types and reads them. Stored times are microseconds
// since the epoch; offsets are microseconds since a session's start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmreplay {

// A span of time: "90" or "1.5" (seconds), "1:30" or "1:02:03" (clock form),
// or units "2h", "1h30m", "45s", "500ms", "3d", "1w". Null for anything else,
// negative values included.
std::optional<int64_t> ParseDuration(std::string_view text);

// A point in time for --since/--until: relative to `now_us` ("2h" means two
// hours ago, "now"), or a local date and time "YYYY-MM-DD", "YYYY-MM-DD HH:MM",
// "YYYY-MM-DD HH:MM:SS" (or with 'T' between), a trailing 'Z' meaning UTC.
// Null when the text is none of these or names no real date.
std::optional<int64_t> ParseTimePoint(std::string_view text, int64_t now_us);

// "1:02:03.456" / "2:03.456": an offset into a session.
std::string FormatOffset(int64_t us);
// "2h03m", "4m05s", "7s": a session's length.
std::string FormatDuration(int64_t us);
// "2026-12-13 01:38:46", local time.
std::string FormatLocalTime(int64_t us);

}  // namespace qmreplay
