/*
 * Exercises the private file functions against real files in a temporary directory, one per test.
 * The tests check the message and the output parameters as well as the Status, because callers
 * depend on all three. Output variables often start with a value the call must change, so that an
 * untouched one shows up as a failure.
 */
#include "queue/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testing/queue_test_support.h"

namespace tamrisk::queue {
namespace {

using testing::TempDataDir;

// A missing file is a failure naming it, unless the caller asked to be told: then it is ok and
// no descriptor or text comes back.
TEST(PrivateFiles, MissingFileIsAFailureUnlessAsked) {
  TempDataDir dir;
  const std::string path = dir.path() + "/absent";
  // Zero is a valid descriptor number, so finding -1 afterwards proves the call set it.
  int fd = 0;
  Status opened = openOwnFile(path, O_RDONLY, Readers::anyone, fd);
  EXPECT_FALSE(opened.ok());
  EXPECT_EQ(opened.text(), path + " does not exist");
  EXPECT_EQ(fd, -1);

  bool missing = false;
  fd = 0;
  Status asked = openOwnFile(path, O_RDONLY, Readers::anyone, fd, &missing);
  EXPECT_TRUE(asked.ok()) << asked.text();
  EXPECT_TRUE(missing);
  EXPECT_EQ(fd, -1);

  std::string text = "stale";
  Status read = readOwnFile(path, Readers::anyone, text);
  EXPECT_EQ(read.text(), path + " does not exist");
  EXPECT_TRUE(text.empty());
  missing = false;
  EXPECT_TRUE(readOwnFile(path, Readers::anyone, text, &missing).ok());
  EXPECT_TRUE(missing);
}

TEST(PrivateFiles, ReplacedFileReadsBackWithItsMode) {
  TempDataDir dir;
  const std::string path = dir.path() + "/settings";
  // The first round creates the file and the second replaces an existing one, so both cases of the
  // rename are covered.
  for (const char* content : {"first\n", "second, longer\n"}) {
    ASSERT_TRUE(replacePrivateFile(path, content).ok());
    std::string text;
    // Starts true because the file exists: the call has to reset it to false.
    bool missing = true;
    Status read = readOwnFile(path, Readers::ownerOnly, text, &missing);
    ASSERT_TRUE(read.ok()) << read.text();
    EXPECT_FALSE(missing);
    EXPECT_EQ(text, content);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, kPrivateFileMode);
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);  // no temporary left
}

// Creating a queue manager tells a taken name from other failures by errno.
TEST(PrivateFiles, TakenNameFailsWithEexist) {
  TempDataDir dir;
  const std::string path = dir.path() + "/claimed";
  int fd = -1;
  ASSERT_TRUE(createPrivateFile(path, fd).ok());
  ASSERT_GE(fd, 0);
  close(fd);
  // Cleared so that the EEXIST below can only come from the second create, and compared first,
  // before other calls can change it.
  errno = 0;
  Status again = createPrivateFile(path, fd);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(fd, -1);
  EXPECT_NE(again.text().find(path), std::string::npos) << again.text();
}

// Each refusal fails, leaves no descriptor, and names the path.
TEST(PrivateFiles, RefusalsNameThePath) {
  TempDataDir dir;
  const std::string link = dir.path() + "/link";
  const std::string open = dir.path() + "/open";
  // Mode 0644 lets group and others read, which makes this file fail ownerOnly below; the link to
  // it fails even with anyone.
  ASSERT_TRUE(replacePrivateFile(open, "x", 0644).ok());
  ASSERT_EQ(symlink(open.c_str(), link.c_str()), 0);
  const std::string widened = dir.path() + "/widened";
  ASSERT_EQ(mkdir(widened.c_str(), 0700), 0);
  // chmod is not subject to the umask, so the directory really ends up writable by others; mkdir
  // with 0777 under umask 022 would give 0755.
  ASSERT_EQ(chmod(widened.c_str(), 0777), 0);

  struct Case {
    std::string path;
    Readers readers;
    std::string says;
  };
  // A directory can be opened with O_RDONLY, so the last case gets past open and is refused by the
  // file type check.
  for (const Case& c : {Case{link, Readers::anyone, " is a symbolic link"},
                        Case{open, Readers::ownerOnly, " may be read or written by others"},
                        Case{dir.path(), Readers::anyone, " is not a regular file"}}) {
    int fd = 0;
    Status s = openOwnFile(c.path, O_RDONLY, c.readers, fd);
    EXPECT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(fd, -1) << c.path;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the mode
    // and advice that may follow are left open.
    EXPECT_EQ(s.text().rfind(c.path + c.says, 0), 0u) << s.text();
  }
  Status checked = checkPrivateDirectory(widened);
  EXPECT_EQ(checked.text().rfind(widened + " is writable by other users", 0), 0u) << checked.text();
  EXPECT_TRUE(checkPrivateDirectory(dir.path()).ok());
  // Neither a nor a/b exists yet, so two levels have to be made in one call.
  Status made = makePrivateDirectory(dir.path() + "/a/b");
  EXPECT_TRUE(made.ok()) << made.text();
  EXPECT_FALSE(makePrivateDirectory("").ok());
}

}  // namespace
}  // namespace tamrisk::queue
