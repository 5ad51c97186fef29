// secureOpen's checks on real files in a private directory, and how list
// values behind "file:" follow them: refused files report their code and
// fall back to the default text.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cproperties/cproperties.h"
#include "test_util.h"
#include "testsupport/process.h"

namespace cprop::testing {
namespace {

using ::testing::ElementsAre;

// Builds, in a fresh private directory, one path of each kind secureOpen judges: a plain file, a
// symlink to it, a dangling symlink, a file with a second hard link, a 0666 file, a FIFO, and two
// files whose owner is changed when running as root.
struct Fixture {
  TempDir dir;
  std::string good, symlinkPath, dangling, hard, worldWritable, fifo, uid1000, uid3;

  // Any setup failure throws, so no test runs against a partial fixture.
  Fixture() {
    good = dir.write("good", "a,b\n# c\n  d  \n");
    symlinkPath = dir.path("symlink");
    if (symlink(good.c_str(), symlinkPath.c_str()) != 0) throw std::runtime_error("symlink");
    dangling = dir.path("dangling");
    if (symlink(dir.path("nowhere").c_str(), dangling.c_str()) != 0)
      throw std::runtime_error("symlink");
    hard = dir.write("hard", "h\n");
    // The extra link raises the link count of `hard` to 2; `hard2` itself is never opened.
    if (link(hard.c_str(), dir.path("hard2").c_str()) != 0) throw std::runtime_error("link");
    worldWritable = dir.write("ww", "w\n", 0666);
    fifo = dir.path("fifo");
    if (mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
    uid1000 = dir.write("uid1000", "u\n");
    uid3 = dir.write("uid3", "three\n");
    // Group root, owner someone else: only the owner counts.
    if (vqm::testsupport::RunningAsRealRoot()) {
      // The table expects owner 1000 to be refused under the owner check and owner 3 to be
      // accepted.
      if (chown(uid1000.c_str(), 1000, 0) != 0 || chown(uid3.c_str(), 3, 0) != 0)
        throw std::runtime_error("chown");
    }
  }
};

// Each case pairs a path with its expected code under every check and under none, so the rows that
// differ show which check refuses that file.
TEST(SecureOpen, ChecksTable) {
  Fixture f;
  const bool root = vqm::testsupport::RunningAsRealRoot();
  struct Case {
    std::string path;
    int allChecks;
    int noChecks;
    bool needsRoot;
  };
  // `path("")` names the directory itself, and `good + "/x"` goes through a regular file as if it
  // were a directory.
  const Case cases[] = {
      {f.good, kSecureOpenOk, kSecureOpenOk, false},
      {f.dir.path("missing"), kSecureOpenNoEntry, kSecureOpenNoEntry, false},
      {f.dangling, kSecureOpenNoEntry, kSecureOpenNoEntry, false},
      {f.dir.path(""), kSecureOpenNotRegular, kSecureOpenNotRegular, false},
      {f.fifo, kSecureOpenNotRegular, kSecureOpenNotRegular, false},
      {"/dev/null", kSecureOpenNotRegular, kSecureOpenNotRegular, false},
      {f.symlinkPath, kSecureOpenSymlink, kSecureOpenOk, false},
      {f.hard, kSecureOpenHardLinks, kSecureOpenOk, false},
      {f.worldWritable, kSecureOpenWorldWritable, kSecureOpenOk, false},
      {f.good + "/x", kSecureOpenOther, kSecureOpenOther, false},
      {f.uid1000, kSecureOpenNotRootOwned, kSecureOpenOk, true},
      {f.uid3, kSecureOpenOk, kSecureOpenOk, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Root-only rows are skipped one by one, so the rest of the table still runs.
    if (c.needsRoot && !root) continue;  // ownership needs chown
    for (const auto& [checks, expected] : {std::pair{unsigned{kSecureCheckAll}, c.allChecks},
                                           std::pair{unsigned{kSecureCheckNone}, c.noChecks}}) {
      // `raw` starts non-null so that the next check proves a failing secureOpen sets `*out` to
      // null; UniqueFile closes the stream on success.
      FILE* raw = reinterpret_cast<FILE*>(1);
      EXPECT_EQ(secureOpen(c.path.c_str(), checks, &raw), expected) << "checks " << checks;
      UniqueFile file(raw);
      EXPECT_EQ(file != nullptr, expected == kSecureOpenOk);
    }
  }
  // The skip comes after the loop, so a non-root run still checks every other row before it is
  // marked skipped.
  if (!root) GTEST_SKIP() << "ownership cases need root";
}

// With `out` null, each file opens once only the check that would refuse it is cleared from the
// mask.
TEST(SecureOpen, OnlyTheRequestedChecksApply) {
  Fixture f;
  EXPECT_EQ(secureOpen(f.symlinkPath.c_str(), kSecureCheckAll & ~kSecureCheckSymlink, nullptr),
            kSecureOpenOk);
  EXPECT_EQ(secureOpen(f.hard.c_str(), kSecureCheckAll & ~kSecureCheckHardLinks, nullptr),
            kSecureOpenOk);
  EXPECT_EQ(
      secureOpen(f.worldWritable.c_str(), kSecureCheckAll & ~kSecureCheckWorldWritable, nullptr),
      kSecureOpenOk);
}

// secureCheckFd judges a descriptor that is already open against the path it was opened from.
TEST(SecureOpen, PathChangedAfterOpen) {
  TempDir dir;
  const std::string path = dir.write("f", "x\n");
  // Vanished between open and the checks.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The descriptor is still valid, but the path is gone, so the result is NoEntry rather than a
  // pass.
  EXPECT_EQ(secureCheckFd(std::move(fd), path.c_str(), kSecureCheckAll, nullptr),
            kSecureOpenNoEntry);
  // Replaced by another file: the checks would judge the wrong one.
  dir.write("f", "x\n");
  UniqueFd fd2(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd2.get(), 0);
  // The rename puts a different file at `path`. Even with no checks, the mismatch between
  // descriptor and path gives Other.
  ASSERT_EQ(rename(dir.write("g", "other\n").c_str(), path.c_str()), 0);
  EXPECT_EQ(secureCheckFd(std::move(fd2), path.c_str(), kSecureCheckNone, nullptr),
            kSecureOpenOther);
}

TEST(ListFiles, FollowTheChecksAndFallBack) {
  Fixture f;
  const bool root = vqm::testsupport::RunningAsRealRoot();
  // A file with only a comment and a blank line reads as no items.
  const std::string empty = f.dir.write("empty", "# only a comment\n\n");
  // A list file's lines are items, never references to follow.
  const std::string chain = f.dir.write("chain", "file:" + f.good + "\n");
  struct Case {
    std::string value;
    std::optional<std::string> def;
    std::vector<std::string> items;  // empty: no list
    int code;
    bool needsRoot;
  };
  // A backslash inside the marker is ignored (`fi\le:`). A refused file still reports its code
  // when the default supplies the list. `file:file:...` looks up a path that does not exist,
  // giving -2.
  const Case cases[] = {
      {"file:" + f.good, "dflt", {"a", "b", "d"}, 0, false},
      {"fi\\le:" + f.good, "dflt", {"a", "b", "d"}, 0, false},
      {"file:" + f.dir.path("missing"), "dflt", {"dflt"}, -2, false},
      {"file:" + f.symlinkPath, "dflt", {"dflt"}, -125, false},
      {"file:" + f.hard, "dflt", {"dflt"}, -125, false},
      {"file:" + f.worldWritable, "dflt", {"dflt"}, -125, false},
      {"file:" + f.fifo, "dflt", {"dflt"}, -5, false},
      {"file:" + f.dir.path(""), "dflt", {"dflt"}, -5, false},
      {"file:" + f.worldWritable, std::nullopt, {}, -125, false},
      // The default may name a list file itself.
      {"file:" + f.worldWritable, "file:" + f.good, {"a", "b", "d"}, -125, false},
      {"file:" + f.hard, "file:" + f.dir.path("missing"), {}, -2, false},
      // An empty list file is no list; the default is not consulted.
      {"file:" + empty, "dflt", {}, 0, false},
      {"file:" + chain, "dflt", {"file:" + f.good}, 0, false},
      {"file:file:" + f.good, "dflt", {"dflt"}, -2, false},
      {"file:" + f.uid1000, "root", {"root"}, -125, true},
      {"file:" + f.uid3, "root", {"three"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.needsRoot && !root) continue;
    // A fresh object per case, because lists are cached per name and object.
    CProperties2 p(0, 0);
    ASSERT_EQ(p.setProperty("l", c.value.c_str()), 0);
    // `code` starts at 1 so each case proves the getter writes it, 0 included.
    int code = 1;
    const ValueList* list = p.getValueList("l", c.def ? c.def->c_str() : nullptr, &code);
    EXPECT_EQ(list == nullptr ? std::vector<std::string>{} : list->values(), c.items);
    EXPECT_EQ(code, c.code);
  }
  // With no property the default alone is used the same way.
  CProperties2 p(0, 0);
  int code = 1;
  // With no property, the default names the refused 0666 file: no list and -125.
  EXPECT_EQ(p.getValueList("missing", ("file:" + f.worldWritable).c_str(), &code), nullptr);
  EXPECT_EQ(code, -125);
  code = 1;
  // The default names the good list file, whose items include "d".
  EXPECT_TRUE(p.isStringInPropertyList("m2", "d", ("file:" + f.good).c_str(), &code));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace cprop::testing
