// Command-line parsing and the non-interactive commands. Everything printed
// from a recording passes the terminal-safety filter (or is rendered to
// plain text) unless --raw asks for the bytes as recorded; fields the client
// supplied (user, host, tty) are made printable too.
#include "commands.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "access.h"
#include "asciicast.h"
#include "daemon/settings.h"
#include "play.h"
#include "playback.h"
#include "read_ahead.h"
#include "search.h"
#include "store_reader.h"
#include "term_filter.h"
#include "text_render.h"
#include "time_text.h"
#include "utf8.h"
#include "verify.h"
#include "vqm/paths.h"
#include "vqm/unique_fd.h"
#include "vqm/version.h"

namespace qmreplay {

namespace {

// Printed whole by --help; the exit statuses it lists are kExitOk, kExitNegative, kExitUsage and
// kExitStore, as the commands below return them.
constexpr const char kUsage[] =
    "Usage: qmreplay COMMAND [OPTIONS]\n"
    "Find, watch, search, verify and export sessions recorded by the audit daemon.\n"
    "\n"
    "Commands:\n"
    "  list [FILTERS] [--grep TEXT] [--json] [--tree]\n"
    "                          sessions as a table (identifier, user, host, tty, start,\n"
    "                          duration, bytes, state); --tree nests sessions under the\n"
    "                          session they were started from\n"
    "  play ID [--speed X] [--max-idle S] [--from T] [--to T]\n"
    "                          replay the output with its timing; keys: space pause,\n"
    "                          + and - speed, . step, left and right jump 5 s back and\n"
    "                          forward, f follow into a child session, q quit\n"
    "  cat ID [--input] [--timestamps]\n"
    "                          the output (or the typed input) as text\n"
    "  grep TEXT [FILTERS]     every line of output or input holding TEXT, with its\n"
    "                          session and time offset\n"
    "  export ID --format asciicast|text [--output FILE]\n"
    "                          asciicast v2 (output, input, resizes) or plain text\n"
    "  verify ID|--all [FILTERS]\n"
    "                          recompute the hash chain and the seal; name the first\n"
    "                          event that was altered, removed or inserted\n"
    "\n"
    "Filters: --user NAME (claimed or real), --host NAME|ADDRESS, --state STATE\n"
    "  (in_progress, ended, interrupted, resumed), --since T and --until T (a date\n"
    "  \"YYYY-MM-DD[ HH:MM[:SS]]\" or a time ago like 2h, 30m, 1d).\n"
    "ID is a session identifier or an unambiguous beginning of one.\n"
    "Offsets (--from, --to, --max-idle): seconds, M:SS or units like 1m30s.\n"
    "\n"
    "Options:\n"
    "  --raw          pass recorded output to the terminal unfiltered (play, cat);\n"
    "                 by default title, clipboard, query and device control\n"
    "                 sequences are removed\n"
    "  --store DIR    read the store in DIR (a copy, say) instead of the one named by\n"
    "                 \"qmd.store.dir\" in /etc/veltraneqm/veltraneqm.conf\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "\n"
    "Only root and members of the group named by \"qmd.reviewer.group\" may read the\n"
    "recordings. Exit status: 0 success, 1 nothing found (grep) or tampering found\n"
    "(verify), 2 usage error, 3 the store cannot be read.\n";

// Thrown for command-line mistakes; ReplayMain prints it with the --help hint and exits with
// kExitUsage, while an unknown session is reported without the hint.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parsed command line: the first bare word is the command and later bare words are its
// arguments, wherever options fall between them.
struct Options {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // options with a value
  std::set<std::string> flags;                // options without one

  // The pointer refers into values and stays valid while this Options lives; null means the option
  // was not given.
  const std::string* Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  bool Flag(const std::string& name) const { return flags.count(name) != 0; }
};

// Option names that take a value, either as "--name=value" or as the next argument.
constexpr const char* kValueOptions[] = {"store", "user",   "host",  "since",    "until",
                                         "state", "grep",   "speed", "max-idle", "from",
                                         "to",    "format", "output"};
// Option names that take no value; "--name=value" is refused for these.
constexpr const char* kFlagOptions[] = {"json", "tree", "input", "timestamps", "raw", "all"};

// Options each command accepts (besides --store).
const std::map<std::string, std::set<std::string>>& CommandOptions() {
  // --store is left out because every command accepts it; verify accepts the filters here, but
  // Verify refuses them without --all.
  static const std::map<std::string, std::set<std::string>> table = {
      {"list", {"user", "host", "since", "until", "state", "grep", "json", "tree"}},
      {"play", {"speed", "max-idle", "from", "to", "raw"}},
      {"cat", {"input", "timestamps", "raw"}},
      {"grep", {"user", "host", "since", "until", "state"}},
      {"export", {"format", "output"}},
      {"verify", {"all", "user", "host", "since", "until", "state"}},
  };
  return table;
}

// Every option is accepted by name first, then checked against the command once the whole line is
// read, so "--json list" works like "list --json".
Options ParseArgs(int argc, char** argv) {
  Options o;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // After "--", every argument is a bare word even if it starts with a dash.
    if (!options_end && a == "--") {
      options_end = true;
      continue;
    }
    // The size check keeps a bare "--", already handled above, from being read as an option with
    // an empty name.
    if (!options_end && a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      // The value is everything after the first '='; "--user=" gives an empty value rather than
      // taking the next argument.
      if (const size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const bool takes_value =
          std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                       [&](const char* n) { return name == n; }) != std::end(kValueOptions);
      const bool is_flag =
          std::find_if(std::begin(kFlagOptions), std::end(kFlagOptions),
                       [&](const char* n) { return name == n; }) != std::end(kFlagOptions);
      if (takes_value) {
        if (!value) {
          // The next argument is taken as the value even when it starts with "--", so "--grep --x"
          // searches for "--x".
          if (i + 1 >= argc) throw UsageError("option --" + name + " needs a value");
          value = argv[++i];
        }
        // Giving an option twice keeps the last value.
        o.values[name] = *value;
      } else if (is_flag) {
        if (value) throw UsageError("option --" + name + " takes no value");
        o.flags.insert(name);
      } else {
        throw UsageError("unknown option --" + name);
      }
      continue;
    }
    // "-o" is the only short option, standing for --output.
    if (!options_end && a == "-o") {
      if (i + 1 >= argc) throw UsageError("option -o needs a value");
      o.values["output"] = argv[++i];
      continue;
    }
    // A lone "-" stays a bare word; any other single-dash argument is refused.
    if (!options_end && a.size() > 1 && a[0] == '-' && a != "-") {
      throw UsageError("unknown option " + a);
    }
    if (o.command.empty()) {
      o.command = a;
    } else {
      o.args.push_back(a);
    }
  }
  if (o.command.empty()) throw UsageError("missing command");
  const auto it = CommandOptions().find(o.command);
  if (it == CommandOptions().end()) throw UsageError("unknown command '" + o.command + "'");
  // Each value option must be in the command's table, except --store, which every command accepts.
  for (const auto& [name, value] : o.values) {
    if (name != "store" && !it->second.count(name)) {
      throw UsageError("option --" + name + " does not apply to '" + o.command + "'");
    }
  }
  for (const auto& name : o.flags) {
    if (!it->second.count(name)) {
      throw UsageError("option --" + name + " does not apply to '" + o.command + "'");
    }
  }
  return o;
}

// Wall-clock microseconds since the epoch, the same unit as the store's start times.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds the session filter from --user, --host, --state, --since and --until; a state outside the
// four listed ones is a usage error.
SessionFilter FilterFrom(const Options& o) {
  SessionFilter f;
  if (auto v = o.Value("user")) f.user = *v;
  if (auto v = o.Value("host")) f.host = *v;
  if (auto v = o.Value("state")) {
    static const std::set<std::string> states = {"in_progress", "ended", "interrupted", "resumed"};
    if (!states.count(*v)) {
      throw UsageError("unknown state '" + *v + "' (in_progress, ended, interrupted, resumed)");
    }
    f.state = *v;
  }
  // One reading of the clock serves both --since and --until, so relative times like 2h and 30m
  // measure from the same moment.
  const int64_t now = NowMicros();
  for (const char* name : {"since", "until"}) {
    if (auto v = o.Value(name)) {
      auto t = ParseTimePoint(*v, now);
      if (!t) throw UsageError("--" + std::string(name) + ": cannot read the time '" + *v + "'");
      (std::string(name) == "since" ? f.since_us : f.until_us) = *t;
    }
  }
  return f;
}

// Absent gives nullopt, text ParseDuration cannot read throws a UsageError, and otherwise the
// parsed duration is returned.
std::optional<int64_t> DurationOption(const Options& o, const char* name) {
  const std::string* v = o.Value(name);
  if (!v) return std::nullopt;
  auto d = ParseDuration(*v);
  if (!d) throw UsageError("--" + std::string(name) + ": cannot read the time '" + *v + "'");
  return d;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so each encoded character counts
// as one column: the tree's corner and a space, E2 94 94 20, count as 2.
size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Below 1024 the exact count is shown, as in 78B; above, it is divided by 1024 up to T, with one
// decimal below 10: 1536 gives 1.5K and 20480 gives 20K.
std::string HumanBytes(int64_t n) {
  const char* units[] = {"B", "K", "M", "G", "T"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%lldB", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, v < 10 ? "%.1f%s" : "%.0f%s", v, units[u]);
  }
  return buf;
}

// The user name of a uid on this machine, looked up once per uid (a
// listing has thousands of rows and few users).
const std::optional<std::string>& UserName(uint32_t uid) {
  // Kept for the life of the process; a uid with no passwd entry is stored as an empty optional,
  // so it too is looked up only once.
  static std::map<uint32_t, std::optional<std::string>> names;
  auto [it, fresh] = names.try_emplace(uid);
  if (fresh) {
    if (const passwd* pw = getpwuid(uid)) it->second = pw->pw_name;
  }
  return it->second;
}

// The claimed name is made printable; the peer uid, and its local name when it has one, follow
// whenever the store flagged a mismatch or the local name differs from the claimed one, for
// example "x (uid 0 root)".
std::string UserText(const SessionInfo& s) {
  std::string u = Printable(s.claimed_user);
  const auto& name = UserName(s.peer_uid);
  if (s.user_mismatch || (name && s.claimed_user != *name)) {
    u += " (uid " + std::to_string(s.peer_uid) + (name ? " " + Printable(*name) : "") + ")";
  }
  return u;
}

// "local" when neither host nor address was recorded, one of them when only one is set or both are
// equal, otherwise "host (address)".
std::string HostText(const SessionInfo& s) {
  if (s.host.empty() && s.ip.empty()) return "local";
  if (s.host.empty()) return Printable(s.ip);
  if (s.ip.empty() || s.ip == s.host) return Printable(s.host);
  return Printable(s.host) + " (" + Printable(s.ip) + ")";
}

// A known end gives the exact length; running and resumed sessions are measured to now with a "+",
// and any other state without an end shows "?".
std::string DurationText(const SessionInfo& s, int64_t now) {
  if (s.end_us) return FormatDuration(*s.end_us - s.start_us);
  if (s.state == "in_progress" || s.state == "resumed")
    return FormatDuration(now - s.start_us) + "+";
  return "?";
}

// Writes through stdio in large blocks; a failed write (a closed pipe, a
// full disk) is reported once at the end.
class Output {
 public:
  explicit Output(FILE* f) : f_(f) {}
  void Write(std::string_view s) {
    // A short write sets failed_ and later writes still go on, so the failure is reported once, by
    // Close.
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size()) failed_ = true;
  }
  // fflush comes first because buffered data can fail to write only then.
  bool Close() { return std::fflush(f_) == 0 && !failed_ && !std::ferror(f_); }

 private:
  FILE* f_;
  bool failed_ = false;
};

// Whether the session's output or input holds `needle`.
bool SessionHolds(StoreReader& store, const SessionInfo& s, const std::string& needle) {
  // Output and input are searched separately, so a match never joins shown text with typed text;
  // each search holds at most one hit, so the callback returns false at the first one and the
  // event walk stops there.
  StreamSearch out(needle, 1), in(needle, 1);
  bool found = false;
  store.ForEachEvent(s.id, kOutputStreams | StreamBit(kStreamIn), [&](const StoredEvent& e) {
    StreamSearch& which = e.stream == kStreamIn ? in : out;
    which.Feed(e.data, e.t_us);
    found = out.Full() || in.Full();
    return !found;
  });
  return found;
}

void AppendJsonField(std::string& out, const char* name, std::string_view value) {
  out += '"';
  out += name;
  out += "\": ";
  AppendJsonString(out, value);
}

// Fields come in a fixed order; a missing parent or end is JSON null, and argv, stored as JSON
// text, is read back and written again, becoming an empty array when it is not an array of
// strings.
void AppendSessionJson(std::string& j, const SessionInfo& s) {
  j += "{";
  AppendJsonField(j, "id", s.guid);
  j += ", \"parent\": ";
  if (s.parent_guid) {
    AppendJsonString(j, *s.parent_guid);
  } else {
    j += "null";
  }
  j += ", ";
  AppendJsonField(j, "user", s.claimed_user);
  j += ", \"peer_uid\": " + std::to_string(s.peer_uid) +
       ", \"peer_gid\": " + std::to_string(s.peer_gid) +
       ", \"peer_pid\": " + std::to_string(s.peer_pid) +
       ", \"user_mismatch\": " + (s.user_mismatch ? "true" : "false") + ", ";
  AppendJsonField(j, "host", s.host);
  j += ", ";
  AppendJsonField(j, "ip", s.ip);
  j += ", ";
  AppendJsonField(j, "tty", s.tty);
  j += ", ";
  AppendJsonField(j, "login_tty", s.login_tty);
  j += ", \"argv\": [";
  if (auto argv = ParseJsonStringArray(s.argv)) {
    for (size_t i = 0; i < argv->size(); ++i) {
      if (i) j += ", ";
      AppendJsonString(j, (*argv)[i]);
    }
  }
  j += "], \"start_us\": " + std::to_string(s.start_us) +
       ", \"end_us\": " + (s.end_us ? std::to_string(*s.end_us) : "null") + ", ";
  AppendJsonField(j, "state", s.state);
  j += ", \"bytes_out\": " + std::to_string(s.bytes_out) +
       ", \"bytes_in\": " + std::to_string(s.bytes_in) +
       ", \"events\": " + std::to_string(s.event_count) +
       ", \"sealed\": " + (s.seal ? "true" : "false") + "}";
}

// A text table built row by row: the cells go into one string, and each
// column's width grows with them, so thousands of rows cost no more than
// their text.
class Table {
 public:
  // The header's cells are the first row; a cell's column is the number of cells before it modulo
  // the column count, so every row must add exactly as many cells as the header has.
  explicit Table(std::initializer_list<std::string_view> header) : width_(header.size(), 0) {
    for (std::string_view h : header) Cell(h);
  }
  void Cell(std::string_view text) {
    const size_t c = ends_.size() % width_.size();
    width_[c] = std::max(width_[c], DisplayWidth(text));
    cells_.append(text);
    ends_.push_back(cells_.size());
  }
  // Writes the rows, columns padded to their widths (the last one not).
  void Write(Output& out) const {
    std::string buf;
    size_t begin = 0;
    for (size_t i = 0; i < ends_.size(); ++i) {
      const std::string_view cell(cells_.data() + begin, ends_[i] - begin);
      begin = ends_[i];
      buf.append(cell);
      const size_t c = i % width_.size();
      if (c + 1 < width_.size()) {
        // Pads by display width, not bytes, plus two spaces between columns, so multibyte
        // characters keep the columns aligned.
        buf.append(width_[c] - DisplayWidth(cell) + 2, ' ');
      } else {
        buf += '\n';
        // Text is handed on at the end of a row once more than 64 KiB has built up.
        if (buf.size() > (1 << 16)) {
          out.Write(buf);
          buf.clear();
        }
      }
    }
    out.Write(buf);
  }

 private:
  // width_ holds each column's widest cell, cells_ every cell's text back to back, and ends_ the
  // offset where each cell ends in cells_.
  std::vector<size_t> width_;
  std::string cells_;
  std::vector<size_t> ends_;
};

int List(StoreReader& store, const Options& o) {
  const SessionFilter filter = FilterFrom(o);
  const std::string* needle = o.Value("grep");
  // An empty text would match every session, so it is refused.
  if (needle && needle->empty()) throw UsageError("--grep needs a non-empty text");
  const bool json = o.Flag("json");
  const int64_t now = NowMicros();
  Output out(stdout);
  // JSON rows are appended to text and written in pieces of about 64 KiB; table rows are kept in
  // the Table until the end, since column widths are known only then.
  std::string text = json ? "[" : "";
  size_t rows = 0;
  Table table({"ID", "USER", "HOST", "TTY", "START", "DURATION", "BYTES", "STATE"});
  auto row = [&](const SessionInfo& s, int depth) {
    ++rows;
    if (json) {
      text += rows > 1 ? ",\n  " : "\n  ";
      AppendSessionJson(text, s);
      if (text.size() > (1 << 16)) {
        out.Write(text);
        text.clear();
      }
      return;
    }
    if (depth) {
      // Depth one gives the corner directly; each further level adds two spaces in front, so depth
      // 2 starts with two spaces and then the corner.
      table.Cell(std::string(static_cast<size_t>(depth - 1) * 2, ' ') + "\xE2\x94\x94 " + s.guid);
    } else {
      table.Cell(s.guid);
    }
    table.Cell(UserText(s));
    table.Cell(HostText(s));
    table.Cell(Printable(s.tty.empty() ? "-" : s.tty));
    table.Cell(FormatLocalTime(s.start_us));
    table.Cell(DurationText(s, now));
    table.Cell(HumanBytes(s.bytes_out + s.bytes_in));
    table.Cell(s.state);
  };

  // A tree needs every matching session in memory at once to find each one's children.
  if (o.Flag("tree")) {
    // Tree order: each session after its parent, when the parent is listed.
    std::vector<SessionInfo> sessions = store.Sessions(filter);
    if (needle) {
      std::erase_if(sessions,
                    [&](const SessionInfo& s) { return !SessionHolds(store, s, *needle); });
    }
    std::map<std::string, std::vector<const SessionInfo*>> children;
    std::set<std::string> listed;
    for (const auto& s : sessions) listed.insert(s.guid);
    for (const auto& s : sessions) {
      // A session counts as a child only when its parent is also listed and is not itself.
      if (s.parent_guid && listed.count(*s.parent_guid) && *s.parent_guid != s.guid) {
        children[*s.parent_guid].push_back(&s);
      }
    }
    std::set<std::string> seen;
    std::function<void(const SessionInfo*, int)> walk = [&](const SessionInfo* s, int depth) {
      // Each session is printed at most once, so a cycle of parent links ends the walk.
      if (!seen.insert(s->guid).second) return;  // a cycle in hostile data
      row(*s, depth);
      for (const SessionInfo* c : children[s->guid]) walk(c, depth + 1);
    };
    for (const auto& s : sessions) {
      // Roots are sessions with no parent or with a parent that the filter left out.
      if (!s.parent_guid || !listed.count(*s.parent_guid)) walk(&s, 0);
    }
    // Sessions in a parent cycle have no root; this pass prints them at depth zero, while every
    // session already printed is skipped.
    for (const auto& s : sessions) walk(&s, 0);  // what only a cycle reaches
  } else {
    // Row by row as the store yields them: a listing of every session keeps
    // no more than its own text.
    store.ForEachSession(filter, [&](const SessionInfo& s) {
      if (!needle || SessionHolds(store, s, *needle)) row(s, 0);
    });
  }

  if (json) {
    // No rows give "[]" on one line; otherwise the closing bracket goes on its own line.
    text += rows == 0 ? "]\n" : "\n]\n";
    out.Write(text);
  } else {
    table.Write(out);
  }
  // Output that could not be written makes the listing exit with kExitStore.
  return out.Close() ? kExitOk : kExitStore;
}

// Lines with an optional time offset in front, from text that arrives in
// pieces, each with the time of the event it came from.
class LinePrinter {
 public:
  LinePrinter(Output& out, bool timestamps, int64_t start_us)
      : out_(out), timestamps_(timestamps), start_us_(start_us) {}
  // `text` may hold several lines; `t_us` is when its first byte was recorded.
  void Add(std::string_view text, int64_t t_us) {
    while (!text.empty()) {
      if (at_start_) {
        line_t_ = t_us;
        at_start_ = false;
        if (timestamps_) buf_ += "[" + FormatOffset(line_t_ - start_us_) + "] ";
      }
      const size_t nl = text.find('\n');
      // The piece up to and including its newline is copied; a piece without one stays open for
      // the next Add.
      buf_.append(text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1));
      if (nl == std::string_view::npos) break;
      at_start_ = true;
      text.remove_prefix(nl + 1);
    }
    if (buf_.size() > (1 << 16)) Flush();
  }
  void Finish() {
    // An unfinished last line is given a newline before the final write.
    if (!at_start_) buf_ += '\n';
    Flush();
  }

 private:
  void Flush() {
    out_.Write(buf_);
    buf_.clear();
  }
  Output& out_;
  bool timestamps_;
  int64_t start_us_;
  bool at_start_ = true;
  int64_t line_t_ = 0;
  std::string buf_;
};

using EventFn = std::function<bool(const StoredEvent&)>;
// Calls its argument for a session's events in order (read in place, or
// read ahead by an export's second thread).
using EventSource = std::function<void(const EventFn&)>;

// The store is captured by reference, so it must outlive the returned source.
EventSource EventsOf(StoreReader& store, int64_t session_id, unsigned stream_mask) {
  return [&store, session_id, stream_mask](const EventFn& fn) {
    store.ForEachEvent(session_id, stream_mask, fn);
  };
}

// Output as rendered text lines, each with the time its first character
// was recorded; `events` gives the session's output streams.
void RenderOutputLines(const EventSource& events, const SessionInfo& s,
                       const std::function<void(std::string_view, int64_t)>& line_fn,
                       const std::function<void(size_t)>& progress = {}) {
  // line_t is when the current line began: in an event at 1.2 s holding "echo hi\r\nhi\r\n$ ", the
  // line "$ echo hi" that began at 0.1 s keeps 0.1 s, while "hi" and the next "$ " line get 1.2 s.
  int64_t event_t = s.start_us, line_t = s.start_us;
  LineRenderer r([&](std::string_view line) {
    line_fn(line, line_t);
    line_t = event_t;  // later lines of the same event begin in it
  });
  events([&](const StoredEvent& e) {
    event_t = e.t_us;
    // A line that starts in this event takes the event's time; one carried over from an earlier
    // event keeps its own.
    if (r.AtLineStart()) line_t = e.t_us;
    r.Feed(e.data);
    if (progress) progress(e.data.size());
    return true;
  });
  r.Finish();
}

// Checks the modes in order --input, --timestamps, --raw, then the filtered default, so --raw with
// --timestamps still renders lines.
int Cat(StoreReader& store, const SessionInfo& s, const Options& o) {
  Output out(stdout);
  const bool timestamps = o.Flag("timestamps");
  size_t removed = 0;
  if (o.Flag("input")) {
    InputRenderer r;
    LinePrinter p(out, timestamps, s.start_us);
    std::string text;
    store.ForEachEvent(s.id, StreamBit(kStreamIn), [&](const StoredEvent& e) {
      text.clear();
      r.Feed(e.data, text);
      p.Add(text, e.t_us);
      return true;
    });
    text.clear();
    r.Finish(text);
    // Text the input renderer still holds is stamped with the session's end, or its start when no
    // end is known.
    p.Add(text, s.end_us.value_or(s.start_us));
    p.Finish();
  } else if (timestamps) {
    LinePrinter p(out, true, s.start_us);
    RenderOutputLines(EventsOf(store, s.id, kOutputStreams), s,
                      [&](std::string_view line, int64_t t) {
                        p.Add(line, t);
                        // Rendered lines come without their newline, so one is added for each.
                        p.Add("\n", t);
                      });
    p.Finish();
  } else if (o.Flag("raw")) {
    store.ForEachEvent(s.id, kOutputStreams, [&](const StoredEvent& e) {
      out.Write(e.data);
      return true;
    });
  } else {
    TerminalFilter f;
    std::string buf;
    store.ForEachEvent(s.id, kOutputStreams, [&](const StoredEvent& e) {
      f.Feed(e.data, buf);
      if (buf.size() > (1 << 16)) {
        out.Write(buf);
        buf.clear();
      }
      return true;
    });
    f.Finish(buf);
    out.Write(buf);
    removed = f.removed();
  }
  // Standard output is closed before the removed count is printed, so the count follows all of the
  // output.
  const bool ok = out.Close();
  if (removed > 0) {
    std::fprintf(stderr, "qmreplay: %zu terminal control sequence%s removed (--raw shows them)\n",
                 removed, removed == 1 ? "" : "s");
  }
  return ok ? kExitOk : kExitStore;
}

// The grep lines of one session: every line of its output and input that
// holds `needle`, in time order.
std::string GrepSession(StoreReader& store, const SessionInfo& s, const std::string& needle) {
  // Unlike SessionHolds, these searches keep every hit; output hits are added before input hits,
  // so the stable sort puts output first when both have the same time.
  StreamSearch output(needle), input(needle);
  store.ForEachEvent(s.id, kOutputStreams | StreamBit(kStreamIn), [&](const StoredEvent& e) {
    (e.stream == kStreamIn ? input : output).Feed(e.data, e.t_us);
    return true;
  });
  output.Finish();
  input.Finish();
  struct Hit {
    int64_t t;
    bool in;
    const std::string* line;
  };
  std::vector<Hit> hits;
  for (const auto& h : output.hits()) hits.push_back({h.t_us, false, &h.line});
  for (const auto& h : input.hits()) hits.push_back({h.t_us, true, &h.line});
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.t < b.t; });
  std::string text;
  for (const Hit& h : hits) {
    std::string line;
    if (h.in) {
      InputRenderer r;
      r.Feed(*h.line, line);
      r.Finish(line);
    } else {
      line = PlainText(*h.line);
    }
    // A hit can span lines, so newlines become spaces and trailing spaces are trimmed: a prompt
    // line "$ " ends up as "$".
    std::replace(line.begin(), line.end(), '\n', ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += s.guid + "  " + FormatOffset(h.t - s.start_us) + "  " + (h.in ? "in " : "out") + "  " +
            line + "\n";
  }
  return text;
}

int Grep(StoreReader& store, const Options& o) {
  if (o.args.size() != 1) throw UsageError("grep needs exactly one TEXT");
  const std::string& needle = o.args[0];
  if (needle.empty()) throw UsageError("grep needs a non-empty TEXT");
  const std::vector<SessionInfo> sessions = store.Sessions(FilterFrom(o));

  // Sessions are searched on every core, each worker with its own
  // connection, taking the next session in order; the lines are printed in
  // session order as soon as all sessions before them are done.
  std::vector<std::unique_ptr<StoreReader>> extra;
  // Between one and four workers; hardware_concurrency returning 0 gives one.
  const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  // Each extra worker gets its own connection, and none is opened when there is at most one
  // session to search.
  for (unsigned i = 1; i < cores && sessions.size() > 1; ++i) {
    std::string error;
    auto reader = StoreReader::Open(store.path(), &error);
    if (!reader) break;  // the searches go on with fewer workers
    extra.push_back(std::move(reader));
  }
  Output out(stdout);
  bool any = false;
  std::mutex mu;
  std::vector<std::optional<std::string>> found(sessions.size());
  size_t printed = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  auto work = [&](StoreReader& reader) {
    try {
      // next hands out indexes in order; once failed is set, no worker takes another session.
      for (size_t i; !failed && (i = next++) < sessions.size();) {
        std::string text = GrepSession(reader, sessions[i], needle);
        std::lock_guard lock(mu);
        found[i] = std::move(text);
        // Prints each run of finished sessions from the first unprinted one on, so a session
        // finished early waits in found until all before it are done, and its text is freed once
        // written.
        for (; printed < found.size() && found[printed]; ++printed) {
          any = any || !found[printed]->empty();
          out.Write(*found[printed]);
          found[printed]->clear();
          found[printed]->shrink_to_fit();
        }
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  {
    // The jthreads are joined when this scope ends, and the calling thread works through the
    // original store meanwhile.
    std::vector<std::jthread> workers;
    for (auto& r : extra) {
      try {
        workers.emplace_back(work, std::ref(*r));
      } catch (const std::system_error&) {
        break;  // no more threads: the searches go on with fewer workers
      }
    }
    work(store);
  }
  // A StoreError raised by any worker reaches ReplayMain from here.
  if (error) std::rethrow_exception(error);
  if (!out.Close()) return kExitStore;
  // Exit status 1 when no session had a matching line.
  return any ? kExitOk : kExitNegative;
}

// A progress bar on standard error, drawn only when that is a terminal.
class Progress {
 public:
  // Hidden when standard error is not a terminal, and also when the total is zero, which keeps Add
  // from dividing by zero.
  explicit Progress(int64_t total)
      : total_(total), shown_(isatty(STDERR_FILENO) == 1 && total > 0) {}
  void Add(size_t n) {
    done_ += static_cast<int64_t>(n);
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms.
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    // Capped at 100: with a total of 78 and 39 bytes done, pct is 50 and the bar holds 15 of its
    // 30 marks.
    const int pct = static_cast<int>(std::min<int64_t>(100, done_ * 100 / total_));
    std::string bar(static_cast<size_t>(pct * 30 / 100), '#');
    bar.resize(30, ' ');
    std::fprintf(stderr, "\rexporting [%s] %3d%% %s/%s", bar.c_str(), pct,
                 HumanBytes(done_).c_str(), HumanBytes(total_).c_str());
    std::fflush(stderr);
  }
  // Clears the bar's line so later messages start on a clean line.
  ~Progress() {
    if (shown_) std::fputs("\r\x1b[K", stderr);
  }

 private:
  int64_t total_;
  int64_t done_ = 0;
  bool shown_;
  std::chrono::steady_clock::time_point last_{};
};

int Export(StoreReader& store, const SessionInfo& s, const Options& o) {
  const std::string* format = o.Value("format");
  if (!format) throw UsageError("export needs --format asciicast or --format text");
  if (*format != "asciicast" && *format != "text") {
    throw UsageError("unknown format '" + *format + "' (asciicast, text)");
  }
  FILE* f = stdout;
  std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, &std::fclose);
  // "-" and a missing --output both mean standard output.
  if (const std::string* path = o.Value("output"); path && *path != "-") {
    // A recording holds what the user typed and saw: the export is as
    // private as the store.
    vqm::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
      std::fprintf(stderr, "qmreplay: cannot write %s: %s\n", path->c_str(), std::strerror(errno));
      return kExitStore;
    }
    // The descriptor is released only after fdopen succeeds; on failure UniqueFd still closes it.
    file.reset(fdopen(fd.get(), "w"));
    if (!file) return kExitStore;
    fd.release();
    f = file.get();
  }
  Output out(f);
  Progress progress(s.bytes_out + s.bytes_in);
  // The export is put together in pieces, each written at once: large
  // enough for few writes, small enough that the piece being filled and the
  // one being written stay in the cores' caches.
  constexpr size_t kPiece = size_t{1} << 18;
  OutBuffer buf;
  // Room for a piece and the line that takes it past its size, at once.
  buf.Reserve(kPiece + (size_t{1} << 16));
  const bool text = *format == "text";
  if (!text) {
    // The header needs the first window size; the rest is read ahead.
    AsciicastHeader h;
    // The callback returns false, so only the first window-size event is read; a malformed one
    // leaves the 80x24 defaults.
    store.ForEachEvent(s.id, StreamBit(kStreamWinsize), [&](const StoredEvent& e) {
      if (auto size = ParseWindowSize(e.data)) {
        h.width = size->cols;
        h.height = size->rows;
      }
      return false;
    });
    h.start_us = s.start_us;
    // The title is the claimed user, the host or "local", the tty when known and the identifier,
    // escaped later as a JSON string.
    h.title = s.claimed_user + "@" + (s.host.empty() ? "local" : s.host) +
              (s.tty.empty() ? "" : " " + s.tty) + " " + s.guid;
    buf.Append(AsciicastHeaderLine(h));
  }
  // The text export needs only output; asciicast also carries input and resizes.
  const unsigned streams =
      text ? kOutputStreams : kOutputStreams | StreamBit(kStreamIn) | StreamBit(kStreamWinsize);
  // Reading and writing go to a second thread, rendering stays here.
  // Without a thread to be had, all of it is done here.
  std::unique_ptr<EventPump> pump;
  try {
    pump = std::make_unique<EventPump>(store, s.id, streams,
                                       [&out](std::string_view piece) { out.Write(piece); });
  } catch (const std::system_error&) {
    // No thread: the events are read and the pieces written here.
  }
  const EventSource events = pump ? EventSource([&pump](const EventFn& fn) { pump->ForEach(fn); })
                                  : EventsOf(store, s.id, streams);
  // Hands the filled buffer to the pump's thread, or writes and clears it here when there is no
  // pump.
  const auto put = [&] {
    if (pump) {
      pump->Write(buf);
    } else {
      out.Write(buf.view());
      buf.clear();
    }
  };
  if (text) {
    RenderOutputLines(
        events, s,
        [&](std::string_view line, int64_t) {
          buf.Append(line);
          buf.Append('\n');
          if (buf.size() > kPiece) put();
        },
        [&](size_t n) { progress.Add(n); });
  } else {
    AsciicastEvents ev;
    events([&](const StoredEvent& e) {
      // Input becomes 'i', window sizes 'r', and every other output stream 'o'.
      const char code = e.stream == kStreamIn ? 'i' : e.stream == kStreamWinsize ? 'r' : 'o';
      ev.Add(e.t_us - s.start_us, code, e.data, buf);
      progress.Add(e.data.size());
      // A piece is handed on once it passes kPiece, so at most one line spills over that size.
      if (buf.size() > kPiece) put();
      return true;
    });
    ev.Finish(buf);
  }
  // Writes the rest, including what ev.Finish released.
  put();
  // Must come before Close, so every piece has been written before the stream is flushed.
  pump.reset();  // every piece written
  if (!out.Close()) {
    std::fprintf(stderr, "qmreplay: writing the export failed: %s\n", std::strerror(errno));
    return kExitStore;
  }
  return kExitOk;
}

// Either one session by ID with no filters, or every session matching the filters with --all.
int Verify(StoreReader& store, const Options& o) {
  std::vector<SessionInfo> sessions;
  if (o.Flag("all")) {
    if (!o.args.empty()) throw UsageError("verify takes either an ID or --all");
    sessions = store.Sessions(FilterFrom(o));
  } else {
    if (o.args.size() != 1) throw UsageError("verify needs a session ID or --all");
    if (o.Value("user") || o.Value("host") || o.Value("state") || o.Value("since") ||
        o.Value("until")) {
      throw UsageError("filters apply to verify --all only");
    }
    std::string error;
    auto s = store.Find(o.args[0], &error);
    if (!s) {
      std::fprintf(stderr, "qmreplay: %s\n", error.c_str());
      // An unknown or ambiguous ID is a usage error, but it is printed without the --help hint.
      return kExitUsage;
    }
    sessions.push_back(std::move(*s));
  }
  Output out(stdout);
  int broken = 0;
  for (const SessionInfo& s : sessions) {
    const VerifyResult r = VerifySession(store, s);
    std::string line = s.guid + "  ";
    if (r.intact) {
      // An intact session may still carry a note, as "not sealed: the session is in_progress"
      // does.
      line += "ok  " + std::to_string(r.events) + " events" + (r.sealed ? ", sealed" : "");
      if (!r.finding.empty()) line += "; " + r.finding;
    } else {
      ++broken;
      line += "TAMPERED  " + r.finding;
    }
    out.Write(line + "\n");
  }
  if (!out.Close()) return kExitStore;
  // Any failed session makes the exit status 1, with a count on standard error.
  if (broken > 0) {
    std::fprintf(stderr, "qmreplay: %d of %zu session%s failed verification\n", broken,
                 sessions.size(), sessions.size() == 1 ? "" : "s");
    return kExitNegative;
  }
  return kExitOk;
}

int Play(StoreReader& store, const SessionInfo& s, const Options& o) {
  PlayOptions p;
  if (const std::string* v = o.Value("speed")) {
    char* end = nullptr;
    p.speed = std::strtod(v->c_str(), &end);
    // The whole text must be a number; !(speed > 0) also refuses NaN, and kMaxSpeed bounds the
    // speed from above.
    if (v->empty() || *end != '\0' || !(p.speed > 0) || p.speed > kMaxSpeed) {
      throw UsageError("--speed: give a number above 0 and up to 64, not '" + *v + "'");
    }
  }
  // --max-idle absent gives 0; --from and --to stay unset when not given.
  p.max_idle_us = DurationOption(o, "max-idle").value_or(0);
  p.from_us = DurationOption(o, "from");
  p.to_us = DurationOption(o, "to");
  if (p.from_us && p.to_us && *p.to_us < *p.from_us) throw UsageError("--to is before --from");
  p.raw = o.Flag("raw");
  return PlaySession(store, s, p);
}

// An explicit --store skips the reviewer-group check and reads the store in that directory;
// without it, the store comes from the settings and the caller must pass MayReviewSelf.
int Run(const Options& o) {
  const qmd::QmdSettings settings = qmd::LoadQmdSettings();
  std::string dir = settings.storeDir;
  if (const std::string* v = o.Value("store")) {
    dir = *v;
  } else {
    std::string why;
    if (!MayReviewSelf(settings.reviewerGroup, &why)) {
      std::fprintf(stderr, "qmreplay: %s\n", why.c_str());
      return kExitStore;
    }
  }
  // These three work on one session, so exactly one argument is required.
  const bool needs_id = o.command == "play" || o.command == "cat" || o.command == "export";
  if (needs_id && o.args.size() != 1) throw UsageError(o.command + " needs exactly one session ID");
  if (o.command == "list" && !o.args.empty())
    throw UsageError("unexpected argument '" + o.args[0] + "'");

  std::string error;
  // The store's database is sessions.db inside the directory.
  auto store = StoreReader::Open(dir + "/sessions.db", &error);
  if (!store) {
    std::fprintf(stderr, "qmreplay: %s\n", error.c_str());
    return kExitStore;
  }
  if (o.command == "list") return List(*store, o);
  if (o.command == "grep") return Grep(*store, o);
  if (o.command == "verify") return Verify(*store, o);
  // Resolves a full identifier or an unambiguous beginning; the error text, such as "no session
  // ffff", is printed as is.
  auto s = store->Find(o.args[0], &error);
  if (!s) {
    std::fprintf(stderr, "qmreplay: %s\n", error.c_str());
    return kExitUsage;
  }
  if (o.command == "play") return Play(*store, *s, o);
  if (o.command == "cat") return Cat(*store, *s, o);
  return Export(*store, *s, o);
}

}  // namespace

// Each decoded character is kept unless it is invalid UTF-8 or a C0, DEL or C1 control, which
// becomes '?': "a\x1b]" gives "a?]"; advancing by at most the text's size keeps a reported length
// past the end from overrunning it.
std::string Printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const Utf8Char c = DecodeUtf8(text);
    const bool control =
        c.status == Utf8Status::kValid && (c.code < 0x20 || (c.code >= 0x7F && c.code <= 0x9F));
    if (c.status != Utf8Status::kValid || control) {
      out += '?';
    } else {
      out.append(text.substr(0, c.length));
    }
    text.remove_prefix(std::min(text.size(), c.length));
  }
  return out;
}

// --help and --version anywhere before "--" are answered before parsing, so "list --help" prints
// the help even when other arguments are wrong; exceptions other than UsageError and StoreError
// are not caught here.
int ReplayMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (a == "--version") {
      std::printf("qmreplay (VeltraneQM) %s\n", vqm::kVersion);
      return kExitOk;
    }
  }
  try {
    return Run(ParseArgs(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "qmreplay: %s\nTry 'qmreplay --help' for more information.\n", e.what());
    return kExitUsage;
  } catch (const StoreError& e) {
    std::fprintf(stderr, "qmreplay: %s\n", e.what());
    return kExitStore;
  }
}

}  // namespace qmreplay
