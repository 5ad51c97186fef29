// "qmctl config get|set": one setting of /etc/veltraneqm/veltraneqm.conf.
//
// A value is the setting's text as the file holds it after "key: ", so
// escapes, quotes and "$NAME" references are written and shown exactly as
// given; "get" after "set" prints what was set.
#include "qmctl_config.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cproperties/cproperties.h"
#include "vqm/paths.h"

// The exit statuses this help text promises are the values of ConfigExit below. Changing a status
// there means changing this text and the tests that check the numbers.
const char kConfigUsage[] =
    "  config get KEY         print the text of setting KEY as the configuration\n"
    "                         file holds it (references and escapes unexpanded)\n"
    "  config set KEY VALUE   write setting KEY with the text VALUE into the\n"
    "                         configuration file (under its lock file; the file is\n"
    "                         replaced whole, so readers never see half of it)\n"
    "\n"
    "The config commands are for root only. KEY is letters, digits, '.', '_' and\n"
    "'-'; VALUE is one line of text: write a line break as \\n and enclose text with\n"
    "blanks to keep in double quotes. Exit status of the config commands: 0 done,\n"
    "1 the configuration could not be read or written (not root, missing or unsafe\n"
    "file, read-only file system), 2 usage error, 3 KEY is not set (get), 4 bad KEY\n"
    "or a VALUE that cannot be written, 5 another writer held the lock too long.\n";

namespace {

// Get, Set and RunConfigCommand return these values directly as the process exit status.
enum ConfigExit : int {
  kDone = 0,
  kFailed = 1,
  kUsage = 2,
  kNotSet = 3,
  kBadInput = 4,
  kLockBusy = 5,
};

// The longest key worth a line of its own; the line limit binds long before.
constexpr size_t kMaxKeyLength = 200;

// Shown in messages without letting control characters reach the terminal.
std::string Printable(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL become a four-character \xHH escape, so the key "a\nb" is shown as
    // a\x0Ab. Every other byte, including those at 0x80 and above, passes through unchanged.
    if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

// Writes one "qmctl: " line to standard error and hands the status back, so a caller can report
// and return in one expression.
int Fail(int status, const std::string& what) {
  std::fprintf(stderr, "qmctl: %s\n", what.c_str());
  return status;
}

// Always yields status 2 and adds a second line that points to --help.
int UsageError(const std::string& what) {
  std::fprintf(stderr, "qmctl: %s\nTry 'qmctl --help' for more information.\n", what.c_str());
  return kUsage;
}

bool KeyIsValid(std::string_view key) {
  // Empty keys and keys longer than kMaxKeyLength fail before the character scan. After that only
  // ASCII letters, digits, '.', '_' and '-' pass, so "a:b", "a b" and "" are all refused with
  // status 4.
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int BadKey(std::string_view key) {
  return Fail(kBadInput, "bad key '" + Printable(key) + "': a key is 1 to " +
                             std::to_string(kMaxKeyLength) + " letters, digits, '.', '_' or '-'");
}

int Get(const char* key) {
  CProperties2Ptr props;
  // The file is loaded fresh on each call. A nonzero loader status becomes a reason: -2 reads as
  // missing, -1 as permission denied, anything else as unreadable, and all of them exit 1.
  if (const int rc = newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0); rc != 0) {
    const char* why = rc == -2   ? "it does not exist"
                      : rc == -1 ? "permission denied"
                                 : "it cannot be read";
    return Fail(kFailed, std::string("cannot read ") + vqm::paths::kConfigFile + ": " + why);
  }
  std::string text;
  int code = 0;
  // getWrittenText yields the setting as the file stores it, not its expanded value. On failure a
  // zero code means the key is absent (exit 3); any other code is a read failure (exit 1).
  if (!props->getWrittenText(key, &text, &code)) {
    return Fail(code == 0 ? kNotSet : kFailed,
                std::string(key) + " is not set in " + vqm::paths::kConfigFile);
  }
  std::printf("%s\n", text.c_str());
  return kDone;
}

int Set(const char* key, const char* value) {
  // Control characters are refused here, before the library sees the text, so the message can name
  // the byte. A raw newline is reported as \x0A.
  for (const char* p = value; *p != '\0'; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if (u < 0x20 || u == 0x7f) {
      return Fail(kBadInput, "the value for " + std::string(key) + " holds a control character (" +
                                 Printable({p, 1}) +
                                 "); write a line break as \\n and a tab as \\t");
    }
  }
  std::string why;
  // checkSettingText puts its reason in `why`. A value it refuses exits 4 before the file is
  // opened at all.
  if (checkSettingText(key, value, &why) != 0) {
    return Fail(kBadInput, "the value for " + std::string(key) + " cannot be written: " + why);
  }
  std::string error;
  // updatePropertyFile loads the file, runs the lambda on its properties and writes the result
  // through the lock file and whole-file replacement. Any failure text arrives in `error`.
  const int rc = updatePropertyFile(
      vqm::paths::kConfigFile,
      [key, value](CProperties2& props) {
        // The file was loaded keeping references marked; the new text is
        // marked the same way so that it is written back as given.
        std::string text = value;
        // The value is copied because expandEnvVariables rewrites its argument. A nonzero status
        // from it ends the lambda with that status, before setProperty runs.
        if (const int mark = props.expandEnvVariables(text); mark != 0) return mark;
        return props.setProperty(key, text.c_str());
      },
      &error);
  // The library status selects the exit code. -16 is reported as a lock held too long (exit 5) and
  // -22 as rejected text (exit 4). Any other nonzero value exits 1, with the library's message
  // when it gave one.
  switch (rc) {
    case 0: return kDone;
    case -16: return Fail(kLockBusy, error + " (for more than a second); try again");
    case -22:
      return Fail(kBadInput, "the value for " + std::string(key) + " cannot be written: " + error);
    default:
      return Fail(kFailed,
                  error.empty() ? "cannot write " + std::string(vqm::paths::kConfigFile) : error);
  }
}

}  // namespace

int RunConfigCommand(int argc, char** argv) {
  if (argc < 2) return UsageError("'config' needs 'get KEY' or 'set KEY VALUE'");
  const std::string_view verb = argv[1];
  // argv[0] is "config", so argc counts it: "get KEY" needs argc 3 and "set KEY VALUE" needs 4.
  // Any other verb maps to 0, which is a usage error.
  const int expected = verb == "get" ? 3 : verb == "set" ? 4 : 0;
  if (expected == 0) return UsageError("unknown config command '" + Printable(verb) + "'");
  if (argc < expected) {
    return UsageError(verb == "get" ? "'config get' needs a key"
                                    : "'config set' needs a key and a value");
  }
  if (argc > expected) return UsageError("unexpected argument '" + Printable(argv[expected]) + "'");
  // The command's shape is checked before the root check, so a malformed command exits 2 even for
  // a non-root caller. The key is checked only afterwards, so a non-root caller gets 1 whatever
  // the key.
  if (geteuid() != 0) return Fail(kFailed, "only root may read or change the configuration");
  if (!KeyIsValid(argv[2])) return BadKey(argv[2]);
  // For set, argv[3] exists because argc equals exactly 4 here.
  return verb == "get" ? Get(argv[2]) : Set(argv[2], argv[3]);
}
