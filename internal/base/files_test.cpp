/*
 * Tests the owner-only file helpers, each test in a fresh temporary folder that is removed
 * afterwards. They check that atomic replacement leaves a 0600 file and no leftover temporary,
 * that a blocked temporary keeps the old contents, and that MakeDirs and CreateExclusive give 0700
 * folders and 0600 files and refuse to overwrite.
 */
#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace tessary {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessary-files-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. Its result
    // is copied into dir_ while tmpl is still alive.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Only the permission bits are kept, so the type bits of a file or folder do not affect
  // comparisons with 0600 or 0700.
  static int Mode(const std::string& p) {
    struct stat st;
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteIsOwnerOnlyAndReplaces) {
  std::string p = dir_ + "/connections.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(Mode(p), 0600);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST_F(FilesTest, FailedAtomicWriteLeavesOldFileWhole) {
  std::string p = dir_ + "/x";
  ASSERT_TRUE(WriteFileAtomic(p, "old contents"));
  // With a folder at path.tmp, the temporary file cannot be created, so the write fails before any
  // rename can touch path.
  ASSERT_TRUE(MakeDirs(p + ".tmp"));  // a folder in the way of the temporary file
  auto st = WriteFileAtomic(p, "new");
  EXPECT_FALSE(st);
  EXPECT_EQ(*ReadFile(p), "old contents");
  // The cleanup after a failed write leaves alone a folder that was already at path.tmp before the
  // call.
  EXPECT_TRUE(std::filesystem::is_directory(p + ".tmp"));
}

TEST_F(FilesTest, FoldersAre0700AndExclusiveCreateRefusesExisting) {
  std::string d = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(d));
  EXPECT_EQ(Mode(d), 0700);
  // An intermediate parent is checked as well as the leaf, so the 0700 mode must hold at every
  // level MakeDirs creates.
  EXPECT_EQ(Mode(dir_ + "/a"), 0700);
  std::string f = d + "/backup.partial";
  ASSERT_TRUE(CreateExclusive(f, "x"));
  EXPECT_EQ(Mode(f), 0600);
  auto again = CreateExclusive(f, "y");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kExist));
  // The refused second create must not have written anything: the file still holds "x" and not
  // "y".
  EXPECT_EQ(*ReadFile(f), "x");
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
}

}  // namespace
}  // namespace tessary
