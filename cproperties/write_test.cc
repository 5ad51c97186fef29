// Writing settings back: list and marked texts that read back as what was
// written, the file rewritten line by line, and the lock file and atomic
// replacement under several writing processes, unsafe files, stale locks and
// a read-only file system.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cproperties/cproperties.h"
#include "test_util.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"

namespace cprop::testing {
namespace {

using ::testing::HasSubstr;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Millis;
using vqm::testsupport::RunningAsRealRoot;
using vqm::testsupport::Spawn;
using vqm::testsupport::SpawnOptions;
using vqm::testsupport::Stream;

// Returns the list's items, or an empty vector when getValueList yields null, so a key that did
// not load compares equal to an empty expected list.
std::vector<std::string> listOf(CProperties2& p, const char* name) {
  const ValueList* l = p.getValueList(name, nullptr, nullptr);
  return l == nullptr ? std::vector<std::string>{} : l->values();
}

// Reads the whole file in chunks and appends by count, so an embedded NUL survives. A file that
// cannot be opened reads as "<missing>", which lets a before-and-after comparison work for a path
// that does not exist.
std::string readAll(const std::string& path) {
  UniqueFile f(fopen(path.c_str(), "r"));
  if (!f) return "<missing>";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) s.append(buf, n);
  return s;
}

// Used after each save to check that no ".lock" or ".new" file is left beside the configuration.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// ---------------------------------------------------------------- texts

TEST(ListToText, ItemsReadBackAsTheSameList) {
  // HOME is fixed so that a dollar the writer failed to escape would read back as this known
  // expansion, not as the item.
  EnvGuard home("HOME", "/home/u");
  struct Case {
    std::vector<std::string> items;
    // Passed to listToText: 0 treats each '$' as the start of a marked reference or a doubled
    // literal dollar and writes it unexpanded, and any other mode escapes every dollar.
    int mode;
    std::optional<std::string> text;  // the written text, where it is worth fixing
  };
  // Example, mode 0, "$HOME$x": appendUnmarked takes the name HOME, consumes the closing '$', and
  // finds 'x', a name character. So it writes 'x' as the hex escape \x78, and the next load cannot
  // read the name as HOMEx. "$1$abc" needs no escape, because a one-digit name ends by itself.
  const Case cases[] = {
      // Several plain items stay several items (not one quoted text).
      {{"a", "b", "c"}, 1, "a b c"},
      {{"a,b"}, 1, "a\\,b"},
      {{"x y", "z"}, 1, "\"x y\" z"},
      {{"one, two", "3"}, 1, "\"one, two\" 3"},
      {{"q\"uote", "it's", "back\\slash"}, 1, "q\\\"uote it\\'s back\\\\slash"},
      {{"tab\there", "line\nbreak", "cr\r", "vt\v", "ff\f"}, 1, std::nullopt},
      {{"", "after-empty"}, 1, "\"\" after-empty"},
      {{"file:/etc/passwd", "file:x"}, 1, "\"file:/etc/passwd\" file:x"},
      {{"$HOME", "${HOME}", "a$"}, 1, "\\$HOME \\${HOME} a\\$"},
      {{"  lead", "trail  "}, 1, std::nullopt},
      // Mode 0: items as an object without expansion holds them.
      {{"$HOME$/x"}, 0, "$HOME/x"},
      {{"$$", "cost$$5"}, 0, "\\$ cost\\$5"},
      {{"$HOME$x"}, 0, "$HOME\\x78"},
      {{"$1$abc"}, 0, "$1abc"},
      {{"$A$$B$", "\"$HOME$ q\""}, 0, std::nullopt},
      {{"a b $HOME$", "c,d"}, 0, "\"a b $HOME\" c\\,d"},
  };
  for (const auto& c : cases) {
    const std::string text = listToText(c.items, c.mode);
    // Tags every failure in the loop with the mode and the produced text.
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " text [" + text + "]");
    // Only some cases pin the exact text. The others, such as control characters or leading
    // blanks, are checked only by the round trip below.
    if (c.text) {
      EXPECT_EQ(text, *c.text);
    }
    // Mode 1 texts are literal under expansion; mode 0 texts are read back
    // the way their items were made, without it.
    auto p = loadText("k: " + text + "\n", c.mode == 1 ? 1 : 0);
    // The written text must parse back to exactly the original items, in count and in order.
    EXPECT_EQ(listOf(*p, "k"), c.items);
  }
}

// expandReferences is given a lookup that returns an empty string for every name. The check is
// only that unexpandReferences turns whatever marked text it yields back into the written text.
TEST(UnexpandReferences, UndoesTheMarking) {
  // Written texts survive marking and unmarking unchanged.
  for (const char* written :
       {"$HOME/x", "a $B c", "'$HOME' \"$HOME\"", "\\$HOME", "\\\\$HOME", "$1abc", "${HOME}", "$",
        "x$", "'$'", "a\\,b \"q\\\"\"", "$A$B", "$A_1 $_x"}) {
    const std::string marked =
        expandReferences(written, false, [](std::string_view) { return std::string(); });
    // The marked form is printed on failure, since the written text alone does not show where the
    // markers fell.
    EXPECT_EQ(unexpandReferences(marked), written) << "marked [" << marked << "]";
  }
  // A name followed directly by a name character keeps its end with an
  // escape; an unmarked reference is taken as written.
  EXPECT_EQ(unexpandReferences("$HOME$x"), "$HOME\\x78");
  // '_' is a name character as well, so it too is written as an upper-case hex escape of its byte.
  EXPECT_EQ(unexpandReferences("$HOME$_"), "$HOME\\x5F");
  // Without a closing '$' after the name, appendAfterName is not reached and "/x" is copied as it
  // stands.
  EXPECT_EQ(unexpandReferences("$HOME/x"), "$HOME/x");
}

// Keys carry separators, comment marks and control characters, and values carry escapes and
// trailing backslashes. Every line that writtenKey and writtenValue build must still load as one
// setting.
TEST(WrittenForms, KeysAndValuesReadBackUnchanged) {
  struct Case {
    std::string key;
    std::string value;  // set as the property's text
  };
  // Example: "k2" ends in one backslash, so writtenValue counts one trailing backslash (odd) and
  // adds another, and the line does not continue. "#hash" starts with '#', which writtenKey
  // escapes only at position 0 so the line is not read as a comment.
  const Case cases[] = {
      {"plain", "value"},
      {"a:b", "colon key"},
      {"sp ace", "x"},
      {"eq=ual", "y"},
      {"#hash", "not a comment"},
      {"!bang", "z"},
      {"nl\nkey", "v"},
      {"back\\slash", "w"},
      {"k1", "line\nbreak and tab\tand cr\r"},
      {"k2", "ends in backslash\\"},
      {"k3", "two\\\\"},
      {"k4", "\\,escaped\\ comma"},
      {"k5", "\"quoted  text\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Control characters in the key or value become escapes, which is why the only real newline is
    // the final one.
    const std::string line = writtenKey(c.key) + ": " + writtenValue(c.value, false) + "\n";
    // One physical line, whatever the key or value held.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // "next: 1" follows the line so that an unwanted continuation would swallow it, and the
    // getProperty check for "next" would then fail.
    auto p = loadText(line + "next: 1\n");
    const ValueList* all = p->getPropertyList(nullptr, nullptr);
    ASSERT_NE(all, nullptr);
    std::map<std::string, std::string> inter;
    for (const auto* item = all->first(); item != nullptr; item = all->next(item)) {
      // Column 0 of each listed item is taken as the key and column 2 as the loader's intervalue
      // for it.
      inter[ValueList::get(item, 0)] = ValueList::get(item, 2);
    }
    // Exactly one loaded key must equal the original, which shows that the key's escapes decoded
    // back to the same name.
    ASSERT_EQ(inter.count(c.key), 1u) << line;
    EXPECT_EQ(str(p->getProperty("next", nullptr)), "1");
    // The loader's intervalue of the written text decodes to the value the
    // set text has.
    EXPECT_EQ(valueFromIntervalue(inter[c.key]), valueFromIntervalue(c.value));
  }
  // The control characters the loader makes from escapes go back to them.
  EXPECT_EQ(writtenValue("a\nb\tc", false), "a\\nb\\tc");
  // A single trailing backslash is odd, so it is doubled. Otherwise it would join the next line.
  EXPECT_EQ(writtenValue("x\\", false), "x\\\\");
  // Two trailing backslashes are already even, so nothing is added.
  EXPECT_EQ(writtenValue("x\\\\", false), "x\\\\");
}

// ---------------------------------------------------------------- files

class WriteFile : public ::testing::Test {
 protected:
  // The writer refuses a directory or file whose owner or mode it does not accept, so these tests
  // need root.
  void SetUp() override {
    // A file the writer accepts must be root's.
    if (!RunningAsRealRoot()) GTEST_SKIP() << "needs root";
  }
  // Writes q.conf into the temporary directory with the given mode and returns its path. The
  // writer's q.conf.lock and q.conf.new go beside it.
  std::string conf(std::string_view content, mode_t mode = 0644) {
    return dir.write("q.conf", content, mode);
  }

  TempDir dir;
};

// Runs one locked update that sets a single key. It returns the update's code and leaves the
// message in error, when given.
int setKey(const std::string& path, const char* key, const char* value,
           std::string* error = nullptr) {
  return updatePropertyFile(
      path.c_str(), [&](CProperties2& p) { return p.setProperty(key, value); }, error);
}

// Every kind of text the parser knows is copied as it stands when its
// setting is untouched, and reads back with the same values.
TEST_F(WriteFile, UntouchedLinesAreCopiedAndReadBackTheSame) {
  // Covers comments, every separator, quotes, escapes, references, a continued line, an escaped
  // key, a key without a value, a list, and a last line without a newline.
  const std::string original =
      "# comment with a trailing backslash \\\n"
      "! bang comment\n"
      "\n"
      "plain: value\n"
      "eq=value\n"
      "spaced = value\n"
      "colon := value\n"
      "blank value\n"
      "ws:   a    b   \n"
      "dq: \"a  b\"\n"
      "sq: 'it''s'\n"
      "esc: a\\tb\\nc\\\\d\\,e\\x41\n"
      "dollar: \\$HOME and '$HOME'\n"
      "ref: $HOME/x ${HOME} $1abc\n"
      "cont: one, \\\n"
      "   two, \\\n"
      "   three\n"
      "a\\:b: escaped key\n"
      "novalue\n"
      "list: a, b c,\"x y\"\n"
      "last: no newline at the end";
  // A NUL ends what the loader reads of its line; the writer keeps the
  // whole line as the file has it.
  const std::string withNul = original.substr(0, original.find("last:")) +
                              std::string("nul: kept\0dropped\n", 18) +
                              original.substr(original.find("last:"));
  const std::string path = conf(withNul);
  EnvGuard home("HOME", "/home/u");
  // One snapshot per expansion flag, so untouched lines are shown to load the same both ways.
  std::map<std::string, std::pair<std::string, std::string>> before[2];
  auto snapshot = [&path](int expand) {
    CProperties2Ptr p;
    EXPECT_EQ(newPropsFromFile(&p, path.c_str(), expand, 0), 0);
    std::map<std::string, std::pair<std::string, std::string>> m;
    const ValueList* all = p->getPropertyList(nullptr, nullptr);
    for (const auto* item = all->first(); item != nullptr; item = all->next(item)) {
      // Each key maps to its columns 1 and 2, so a change in either is caught.
      m[ValueList::get(item, 0)] = {ValueList::get(item, 1), ValueList::get(item, 2)};
    }
    return m;
  };
  before[0] = snapshot(0);
  before[1] = snapshot(1);

  ASSERT_EQ(setKey(path, "added", "1"), 0);
  // buildSavedText copies each unchanged line verbatim, including the NUL line, taken by stream
  // offsets rather than by what getLine decoded. It gives the unterminated last line a '\n', which
  // is the "\n" before "added: 1", and appends the new setting at the end.
  EXPECT_EQ(readAll(path), withNul + "\nadded: 1\n");
  for (int expand : {0, 1}) {
    auto after = snapshot(expand);
    after.erase("added");
    EXPECT_EQ(after, before[expand]) << "expand " << expand;
  }
  // Setting a key to its own stored text again writes the same line.
  const std::string once = readAll(path);
  // Each key is set to its own column-2 text. buildSavedText then finds the file's loaded value
  // equal to the entry's and keeps the raw lines, so even the three-line "cont" stays as written.
  for (const char* key : {"esc", "ref", "dollar", "dq", "sq", "list", "a:b", "cont"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(updatePropertyFile(
                  path.c_str(),
                  [key](CProperties2& p) {
                    const ValueList* all = p.getPropertyList(nullptr, nullptr);
                    for (const auto* item = all->first(); item != nullptr; item = all->next(item)) {
                      if (std::string(ValueList::get(item, 0)) == key) {
                        return p.setProperty(key, ValueList::get(item, 2));
                      }
                    }
                    // A key not found in the list fails the surrounding assertion.
                    return -2;
                  },
                  nullptr),
              0);
  }
  // The file must be byte for byte what it was after the first save.
  EXPECT_EQ(readAll(path), once);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Replace sets 0644 on the new file before renaming it over the old one.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing is left behind: the lock is unlinked when the writer is destroyed, and the new file is
  // renamed into place.
  EXPECT_FALSE(exists(path + ".lock"));
  EXPECT_FALSE(exists(path + ".new"));
}

TEST_F(WriteFile, ChangesDeletionsAndAdditions) {
  // The three empty lines in a row test collapsing, and "change" and "Change" test
  // case-insensitive matching.
  const std::string path = conf(
      "# settings\n"
      "keep: 1\n"
      "\n\n\n"
      "change: old\n"
      "gone: x\n"
      "Change: old too\n");
  ASSERT_EQ(updatePropertyFile(
                path.c_str(),
                [](CProperties2& p) {
                  // The deleted key finds no entry, so its line is dropped from the saved text.
                  EXPECT_TRUE(p.deleteProperty("gone", nullptr));
                  // The marked reference "$HOME$" is unmarked on writing, and the file gets
                  // "$HOME".
                  EXPECT_EQ(p.setProperty("change", "new $HOME$ value"), 0);
                  EXPECT_EQ(p.setProperty("first.new", "a"), 0);
                  // The newline is written as the escape "\n", keeping the setting on one line.
                  EXPECT_EQ(p.setProperty("second.new", "b\nc"), 0);
                  return 0;
                },
                nullptr),
            0);
  // Both lines of the changed key carry the new text; the run of empty
  // lines is one; new settings follow in the order they were set.
  EXPECT_EQ(readAll(path),
            "# settings\n"
            "keep: 1\n"
            "\n"
            "change: new $HOME value\n"
            "Change: new $HOME value\n"
            "first.new: a\n"
            "second.new: b\\nc\n");
  // A refused change writes nothing.
  const std::string before = readAll(path);
  // The test expects a change that returns an error to yield that same code and leave the file as
  // it was.
  EXPECT_EQ(updatePropertyFile(
                path.c_str(), [](CProperties2&) { return -22; }, nullptr),
            -22);
  EXPECT_EQ(readAll(path), before);
}

TEST_F(WriteFile, SaveAndSetValueListOfALoadedObject) {
  const std::string path = conf("users: alice, bob\nother: 1\n");
  CProperties2Ptr p;
  ASSERT_EQ(newPropsFromFile(&p, path.c_str(), 0, 0), 0);
  ValueList list;
  // The items test a blank, a marked reference and a comma, each needing its own written form.
  for (const char* item : {"carol", "dan d", "$HOME$", "e,f"}) list.append({item});
  EXPECT_EQ(p->setValueList("users", &list, 0), 0);
  // The saved file below has no line for this key.
  EXPECT_EQ(p->setValueList("untouched", nullptr, 0), 0);
  int code = 1;
  // With mode 1 every dollar is escaped, so "$HOME$" becomes "\$HOME\$". "dan d" needs quotes for
  // its blank, and "e,f" keeps its comma escaped rather than quoted.
  EXPECT_EQ(str(p->valueListToString(&list, 1, &code)), "carol \"dan d\" \\$HOME\\$ e\\,f");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(p->deleteProperty("other", nullptr));
  EXPECT_EQ(p->saveProperty(path.c_str()), 0);
  // The mode-0 list is written unexpanded: "$HOME$" becomes "$HOME", because its closing marker is
  // followed by a blank.
  EXPECT_EQ(readAll(path), "users: carol \"dan d\" $HOME e\\,f\n");
  CProperties2Ptr again;
  ASSERT_EQ(newPropsFromFile(&again, path.c_str(), 0, 0), 0);
  // Loaded without expansion, the reference comes back in its marked form "$HOME$".
  EXPECT_EQ(listOf(*again, "users"), (std::vector<std::string>{"carol", "dan d", "$HOME$", "e,f"}));

  // A null list and a null name are both refused with -22.
  EXPECT_EQ(p->valueListToString(nullptr, 0, &code), nullptr);
  EXPECT_EQ(code, -22);
  EXPECT_EQ(p->setValueList(nullptr, &list, 0), -22);
  std::string t = "$HOME$x";
  // Gives the same result as unexpandReferences: 'x' after the name becomes \x78.
  EXPECT_EQ(p->unExpandEnvVariables(t), 0);
  EXPECT_EQ(t, "$HOME\\x78");
}

TEST_F(WriteFile, UnwritableSettingsLeaveTheFileAsItWas) {
  const std::string original = "k: v\n";
  const std::string path = conf(original);
  // Long enough that the line-length check in buildSavedText fails, which gives "Line too long".
  const std::string longValue(2000, 'x');
  std::string error;
  EXPECT_EQ(setKey(path, "k", longValue.c_str(), &error), -22);
  EXPECT_THAT(error, HasSubstr("Line too long for parameter k"));
  EXPECT_EQ(setKey(path, std::string(1100, 'n').c_str(), "v", &error), -22);
  CProperties2Ptr p;
  ASSERT_EQ(newPropsFromFile(&p, path.c_str(), 0, 0), 0);
  // The long value is accepted in memory; only the save refuses it.
  ASSERT_EQ(p->setProperty("k", longValue.c_str()), 0);
  EXPECT_EQ(p->saveProperty(path.c_str()), -22);
  EXPECT_EQ(readAll(path), original);
  EXPECT_FALSE(exists(path + ".lock"));
  EXPECT_FALSE(exists(path + ".new"));
}

TEST_F(WriteFile, UnsafeFilesAreRefused) {
  const std::string content = "k: v\n";
  struct Case {
    const char* what;
    std::function<std::string(TempDir&)> make;
    int code;
  };
  // The -125 cases are refused by the directory check or by the secure open of the file. The
  // missing file is refused as nonexistent with -2.
  const Case cases[] = {
      {"world-writable", [&](TempDir& d) { return d.write("f", content, 0666); }, -125},
      {"owned by uid 1000",
       [&](TempDir& d) {
         const std::string p = d.write("f", content);
         // A file not owned by root is refused even when its mode is 0644.
         EXPECT_EQ(chown(p.c_str(), 1000, 0), 0);
         return p;
       },
       -125},
      {"symbolic link",
       [&](TempDir& d) {
         d.write("target", content);
         EXPECT_EQ(symlink(d.path("target").c_str(), d.path("f").c_str()), 0);
         return d.path("f");
       },
       -125},
      {"two hard links",
       [&](TempDir& d) {
         const std::string p = d.write("f", content);
         EXPECT_EQ(link(p.c_str(), d.path("f2").c_str()), 0);
         return p;
       },
       -125},
      {"group-writable directory",
       [&](TempDir& d) {
         // A group-writable directory fails the writer's directory check before any lock is made.
         EXPECT_EQ(chmod(d.path("").c_str(), 0775), 0);
         return d.write("f", content);
       },
       -125},
      {"missing", [&](TempDir& d) { return d.path("f"); }, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case keeps links, owners and modes from carrying over.
    TempDir d;
    const std::string path = c.make(d);
    // For the missing case this is "<missing>", and it must stay so.
    const std::string before = readAll(path);
    std::string error;
    EXPECT_EQ(setKey(path, "k", "changed", &error), c.code);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readAll(path), before);
    // Whichever check refused the file, no lock file may remain.
    EXPECT_FALSE(exists(path + ".lock"));
    CProperties2Ptr p;
    // An object not loaded from the file, saved over it, must be refused as well.
    ASSERT_EQ(newProps(&p, 0, 0), 0);
    ASSERT_EQ(p->setProperty("k", "changed"), 0);
    EXPECT_EQ(p->saveProperty(path.c_str()), c.code == -125 ? -125 : -22);
    EXPECT_EQ(readAll(path), before);
  }
}

// ---------------------------------------------------------------- the lock

// A child that takes the lock through the library and holds it (inside its
// change) until it is killed or the file `release` appears.
vqm::testsupport::Process holdLock(const std::string& path, const std::string& release) {
  // Stdout is a pipe so that the parent can wait for the child's "locked" line.
  SpawnOptions o;
  o.pty = false;
  o.stdio = {vqm::testsupport::StdioChoice::Null(), vqm::testsupport::StdioChoice::Pipe(),
             vqm::testsupport::StdioChoice::Pipe()};
  o.body = [path, release] {
    return updatePropertyFile(
               path.c_str(),
               [&release](CProperties2& p) {
                 // This is printed from inside the change, that is, only once the child holds the
                 // lock.
                 std::fputs("locked\n", stdout);
                 std::fflush(stdout);
                 while (access(release.c_str(), F_OK) != 0) usleep(5000);
                 // When the release file appears the child sets a key of its own, so the parent
                 // can see its update land.
                 return p.setProperty("holder", "done");
               },
               nullptr) == 0
               ? 0
               : 1;
  };
  return Spawn(std::move(o));
}

TEST_F(WriteFile, LockOfALiveWriterIsWaitedForAndKept) {
  const std::string path = conf("k: v\n");
  auto holder = holdLock(path, dir.path("release"));
  // Nothing below is meaningful until the child holds the lock.
  ASSERT_TRUE(holder.WaitFor("locked", Millis{30'000}, Stream::kStdout));
  std::string error;
  // The probe cannot take the flock the child holds, so the writer sleeps 10 ms on each of its 100
  // attempts, about one second, and gives up with -16.
  EXPECT_EQ(setKey(path, "k", "mine", &error), -16);
  EXPECT_THAT(error, HasSubstr("another writer holds it"));
  // The live holder's lock file must not be removed.
  EXPECT_TRUE(exists(path + ".lock"));
  EXPECT_EQ(readAll(path), "k: v\n");
  dir.write("release", "");
  EXPECT_EQ(holder.Wait(Millis{30'000}), ExitStatus::Exited(0));
  // The holder's own update lands once it is released.
  EXPECT_EQ(readAll(path), "k: v\nholder: done\n");
  EXPECT_EQ(setKey(path, "k", "mine"), 0);
  EXPECT_EQ(readAll(path), "k: mine\nholder: done\n");
}

TEST_F(WriteFile, LockOfADeadWriterIsTakenOver) {
  const std::string path = conf("k: v\n");
  auto holder = holdLock(path, dir.path("release"));
  ASSERT_TRUE(holder.WaitFor("locked", Millis{30'000}, Stream::kStdout));
  // The kernel drops the dead child's flock, but its lock file, holding the pid, stays.
  holder.Signal(SIGKILL);
  EXPECT_TRUE(holder.Wait(Millis{30'000}).signaled());
  ASSERT_TRUE(exists(path + ".lock"));  // left behind, with the dead pid
  // The probe now gets the flock on the same inode. The file is not empty, so it counts as
  // abandoned, is unlinked, and the next attempt creates a fresh lock.
  EXPECT_EQ(setKey(path, "k", "after"), 0);
  EXPECT_EQ(readAll(path), "k: after\n");
  EXPECT_FALSE(exists(path + ".lock"));
}

TEST_F(WriteFile, EmptyLockFileIsStaleOnlyWhenOld) {
  const std::string path = conf("k: v\n");
  // An empty lock file that nobody holds a flock on.
  const std::string lock = dir.write("q.conf.lock", "", 0600);
  // Young: perhaps a writer between creating it and writing its pid.
  EXPECT_EQ(setKey(path, "k", "young"), -16);
  // Its size is 0 and its access time is recent, so it is not abandoned, and every attempt sleeps
  // until the writer returns -16.
  EXPECT_TRUE(exists(lock));
  // Setting both times 120 seconds back passes the 61-second limit for an empty lock.
  const struct timespec times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
  EXPECT_EQ(setKey(path, "k", "old"), 0);
  EXPECT_EQ(readAll(path), "k: old\n");
}

// Several processes update one file at once, each its own keys, while a
// reader watches: the file is always whole (every key seen once stays), and
// at the end holds every update.
TEST_F(WriteFile, ConcurrentWritersLoseNothing) {
  const std::string path = conf("# shared\nbase: 1\n");
  // Five writers with twelve keys each, so the file ends with 60 new keys plus "base".
  constexpr int kWriters = 5;
  constexpr int kUpdates = 12;
  std::vector<vqm::testsupport::Process> writers;
  for (int w = 0; w < kWriters; ++w) {
    SpawnOptions o;
    o.pty = false;
    o.stdio = {vqm::testsupport::StdioChoice::Null(), vqm::testsupport::StdioChoice::Pipe(),
               vqm::testsupport::StdioChoice::Pipe()};
    o.body = [path, w] {
      for (int u = 0; u < kUpdates; ++u) {
        const std::string key = "w" + std::to_string(w) + "." + std::to_string(u);
        int rc;
        // A busy lock is the one failure a writer may retry; the machine
        // is shared, so the other writers may be slow to let go.
        std::string error;
        // A busy lock is retried up to 200 more times. Any other code, or a busy lock after that,
        // makes the child fail with its message.
        for (int attempt = 0; (rc = setKey(path, key.c_str(), "x", &error)) == -16 && attempt < 200;
             ++attempt) {
        }
        if (rc != 0) {
          // Shown by the parent on failure through the child's captured stderr.
          std::fprintf(stderr, "%s: %d %s\n", key.c_str(), rc, error.c_str());
          return 1;
        }
      }
      return 0;
    };
    writers.push_back(Spawn(std::move(o)));
  }
  size_t seen = 0;
  int reads = 0;
  bool running = true;
  // Whether any writer still runs is checked before each read, so one last read happens after all
  // have exited.
  while (running) {
    running = false;
    for (auto& w : writers) running = running || !w.TryWait();
    CProperties2Ptr p;
    // The file is replaced by rename, so a reader finds the old or the new whole file, never none.
    ASSERT_EQ(newPropsFromFile(&p, path.c_str(), 0, 0), 0) << "the file was missing";
    ASSERT_EQ(str(p->getProperty("base", nullptr)), "1");
    const size_t now = p->size();
    // The writers only add keys, so the count seen may never drop.
    ASSERT_GE(now, seen) << "an update vanished";
    seen = now;
    ++reads;
  }
  for (auto& w : writers) EXPECT_EQ(w.Wait(), ExitStatus::Exited(0)) << w.Output(Stream::kStderr);
  CProperties2Ptr p;
  ASSERT_EQ(newPropsFromFile(&p, path.c_str(), 0, 0), 0);
  // 1 + 5 × 12 = 61 keys.
  EXPECT_EQ(p->size(), 1u + kWriters * kUpdates);
  for (int w = 0; w < kWriters; ++w) {
    for (int u = 0; u < kUpdates; ++u) {
      const std::string key = "w" + std::to_string(w) + "." + std::to_string(u);
      EXPECT_EQ(str(p->getProperty(key.c_str(), nullptr)), "x") << key;
    }
  }
  EXPECT_FALSE(exists(path + ".lock"));
  EXPECT_GT(reads, 0);
}

TEST(WriteFileSandboxed, ReadOnlyFileSystemKeepsTheOldFile) {
  // Sandbox runs the function apart from the test process and returns its exit status and output.
  vqm::testsupport::Sandbox sb;
  auto r = sb.Run([] {
    const char* dir = "/etc/veltraneqm";
    // The exit codes 10 to 15 each name the setup step that failed.
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) return 10;
    // A fresh tmpfs with mode 0755 gives a directory that passes the owner and mode checks.
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return 11;
    const std::string path = std::string(dir) + "/veltraneqm.conf";
    {
      UniqueFile f(fopen(path.c_str(), "w"));
      if (!f) return 12;
      std::fputs("k: v\n", f.get());
    }
    // After the remount the file can be read but nothing in the directory can be created.
    if (mount(nullptr, dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 13;
    std::string error;
    // Creating the lock file fails with EROFS, which codeFromWriteErrno maps to -30.
    const int rc = setKey(path, "k", "changed", &error);
    // Prints code, message and content in one line for the parent to compare.
    std::printf("%d|%s|%s", rc, error.c_str(), readAll(path).c_str());
    CProperties2Ptr p;
    if (newProps(&p, 0, 0) != 0 || p->setProperty("k", "x") != 0) return 14;
    // Saving with no path is expected to be refused with -22.
    return p->saveProperty(nullptr) == -22 ? 0 : 15;
  });
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  EXPECT_EQ(r.out,
            "-30|Unable to create lock file /etc/veltraneqm/veltraneqm.conf.lock: Read-only file "
            "system|k: v\n");
}

}  // namespace
}  // namespace cprop::testing
