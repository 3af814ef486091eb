/*
 * Tests TIniFile and WritePrivateProfileString against real files in a private home folder. The
 * fixture gives each test its own folder, and Put and Get move raw bytes, so expectations pin the
 * exact file layout. The tests cover the read rules for sections, keys and numbers, and how writes
 * edit a file in place. They also check that a failed write keeps the old file and leaves no
 * temporary copy, that a write through a symlink reaches the linked file, and how a bare file name
 * is placed in the configuration folder.
 */
#include "platform/profile/inifile.h"

#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"
#include "tests/support/private_home.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

using namespace plat;
namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  // SetUp runs before each test, so every test works in a folder of its own.
  void SetUp() override {
    dir_ = home_.MakeFolder("ini");
    path_ = (dir_ / "test.ini").string();
  }
  void Put(const std::string& content) { testsupport::WriteFile(path_, content); }
  std::string Get() const { return testsupport::ReadFile(path_); }
  testsupport::PrivateHome home_;
  fs::path dir_;
  std::string path_;
};

TEST_F(IniFileTest, ReadRules) {
  std::string longValue(3000, 'v');
  Put("; comment\r\n"
      "[data]\r\n"
      "URLEDIT = http://a/ \r\n"
      "Hex=0x1F\r\n"
      "HexUpper=0X10\r\n"
      "Mixed=12abc\r\n"
      "Neg=-5\r\n"
      "Empty=\r\n"
      "Spaced =  42  \r\n"
      "OnlyPrefix=0x\r\n"
      "Float=1e3\r\n"
      "Huge=99999999999999999999999\r\n"
      "Long=" + longValue + "\r\n"
      "dup=first\r\n"
      "DUP=second\r\n"
      "[Other]\r\n"
      "urledit=other\r\n"
      "[DATA]\r\n"
      "Later=in second copy\r\n"
      "dup=third\r\n");
  // Section and key names match in any letter case. For a key given twice in a section the first
  // wins, while a section given twice is searched in both copies ("Later"). Values lose
  // surrounding blanks and are cut to 2047 characters. An empty value comes back empty, not as the
  // default.
  TIniFile ini(path_);
  EXPECT_EQ(ini.ReadString("Data", "URLEdit", "x"), "http://a/");
  EXPECT_EQ(ini.ReadString("other", "URLEDIT", "x"), "other");
  EXPECT_EQ(ini.ReadString("Data", "dup", "x"), "first");
  EXPECT_EQ(ini.ReadString("Data", "Later", "x"), "in second copy");
  EXPECT_EQ(ini.ReadString("Data", "Missing", "def"), "def");
  EXPECT_EQ(ini.ReadString("Nowhere", "URLEdit", "def"), "def");
  EXPECT_EQ(ini.ReadString("Data", "Long", "").size(), 2047u);
  EXPECT_EQ(ini.ReadString("Data", "Empty", "def"), "");

  // ReadInteger takes decimal, negative and 0x or 0X hex, with blanks around them. Trailing
  // letters, an empty value, a bare prefix, exponent form, a value past 64 bits or a URL all give
  // the default 7.
  struct Case {
    const char* key;
    std::int64_t expected;
  } cases[] = {
      {"Hex", 31},        {"HexUpper", 16}, {"Mixed", 7}, {"Neg", -5},   {"Empty", 7},
      {"Spaced", 42},     {"OnlyPrefix", 7}, {"Float", 7}, {"Huge", 7},   {"URLEdit", 7},
      {"NoSuchKey", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.ReadInteger("DATA", c.key, 7), c.expected) << c.key;
  }
  // Hex, 31, reads as true; Mixed is no number and gives the default false.
  EXPECT_TRUE(ini.ReadBool("Data", "Hex", false));
  EXPECT_FALSE(ini.ReadBool("Data", "Mixed", false));
}

TEST_F(IniFileTest, MissingFileGivesDefaults) {
  TIniFile ini(path_);
  EXPECT_EQ(ini.ReadString("Data", "URLEdit", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("Data", "Requests", 5), 5);
}

TEST_F(IniFileTest, FreshFileKeepsTheOrderOfWriting) {
  // A new file gets LF line ends and sections in the order first written. Keys keep their write
  // order within each section, even when writes alternate sections, and true is written as 1.
  TIniFile ini(path_);
  ini.WriteString("Data", "URLEdit", "http://h/");
  ini.WriteString("Data", "username", "bob");
  ini.WriteInteger("Window", "Top", 10);
  ini.WriteBool("Data", "Useramp", true);
  ini.WriteInteger("Window", "Left", -3);
  EXPECT_EQ(Get(),
            "[Data]\nURLEdit=http://h/\nusername=bob\nUseramp=1\n"
            "[Window]\nTop=10\nLeft=-3\n");
}

TEST_F(IniFileTest, UpdatesInPlaceAndAppendsToTheSection) {
  Put("; settings\r\n"
      "[Data]\r\n"
      "URLEdit=old\r\n"
      "; keep me\r\n"
      "Runs=3\r\n"
      "\r\n"
      "[Window]\r\n"
      "Top=1\r\n");
  TIniFile ini(path_);
  // The existing key keeps its place but takes this write's letter case. CRLF ends, comments and
  // the blank line survive. A new key goes after the section's last key, before the blank line.
  ini.WriteString("DATA", "urledit", "new");  // another letter case: same key
  ini.WriteInteger("Data", "Wait", 9);        // new key: end of [Data]
  ini.WriteInteger("window", "Top", 2);
  EXPECT_EQ(Get(),
            "; settings\r\n"
            "[Data]\r\n"
            "urledit=new\r\n"
            "; keep me\r\n"
            "Runs=3\r\n"
            "Wait=9\r\n"
            "\r\n"
            "[Window]\r\n"
            "Top=2\r\n");
  EXPECT_EQ(ini.ReadString("Data", "URLEdit", ""), "new");
}

TEST_F(IniFileTest, ValueWithLineBreaksCannotAddKeys) {
  TIniFile ini(path_);
  // CR and LF each become one blank, so "\r\n" gives two blanks and the section line stays inside
  // the value.
  ini.WriteString("Data", "URLEdit", "http://a/\r\n[Window]\nTop=999");
  EXPECT_EQ(ini.ReadString("Data", "URLEdit", ""), "http://a/  [Window] Top=999");
  EXPECT_EQ(ini.ReadInteger("Window", "Top", -1), -1);
}

TEST_F(IniFileTest, FailedWriteKeepsTheOldFile) {
  Put("[Data]\nURLEdit=old\n");
  const std::string before = Get();
  // A file size limit makes the write of the temporary copy fail, for root
  // as well.
  bool raised = false;
  {
    // The 64-byte limit holds only in this scope. A 500-byte value cannot fit, so the write must
    // raise EIniFileException naming the path.
    testsupport::FileSizeLimit limit(64);
    ASSERT_TRUE(limit.Active());
    TIniFile ini(path_);
    try {
      ini.WriteString("Data", "URLEdit", std::string(500, 'x'));
    } catch (const EIniFileException& e) {
      raised = true;
      EXPECT_EQ(e.Message, "Unable to write to " + path_);
    }
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(Get(), before);
  // Only test.ini may remain: the temporary copy must be gone after the failed write.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "test.ini") << "temporary file left behind";
  }
}

TEST_F(IniFileTest, UnwritableFolderKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  Put("[Data]\nURLEdit=old\n");
  // Mode 0500 lets the folder be read but not written, so no new file can be made beside test.ini.
  // The call reports false rather than throwing.
  ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
  EXPECT_FALSE(WritePrivateProfileString("Data", "URLEdit", "new", path_));
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(Get(), "[Data]\nURLEdit=old\n");
}

// Settings kept in a folder under version control and linked into place
// (~/.config/brontavel2.ini -> ../dotfiles/brontavel2.ini): a write goes to
// the linked file, keeps the link, and keeps what the file has beyond its
// bytes (who may read it, the user's attributes).
TEST_F(IniFileTest, ALinkedFileIsWrittenThroughItsLink) {
  const std::string dotfiles = home_.MakeFolder("home/dotfiles");
  const std::string real = dotfiles + "/brontavel2.ini";
  testsupport::WriteFile(real, "[Data]\nURLEdit=old\n", 0640);
  // The ACL and attribute checks below run only if the file system accepted both.
  const bool keeps = testsupport::SetAcl(real, "u:daemon:r,g::-,m::r,o::-") &&
                     testsupport::SetUserAttribute(real, "user.origin", "dotfiles");
  const std::string link = home_.ConfigDir() + "/brontavel2.ini";
  ASSERT_EQ(::symlink("../dotfiles/brontavel2.ini", link.c_str()), 0);
  EXPECT_TRUE(WritePrivateProfileString("Data", "URLEdit", "http://new/", link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testsupport::ReadFile(real), "[Data]\nURLEdit=http://new/\n");
  if (keeps) {
    EXPECT_EQ(testsupport::AclOf(real), "user::rw-\nuser:daemon:r--\ngroup::---\nmask::r--\nother::---\n\n");
    EXPECT_EQ(testsupport::UserAttribute(real, "user.origin"), "dotfiles");
  }
  // dotfiles still holds only the one file, so the write left no copy there and kept the file's
  // name.
  EXPECT_EQ(testsupport::FolderEntries(dotfiles), std::vector<std::string>{"brontavel2.ini"});
}

TEST_F(IniFileTest, BareNamesLiveInTheConfigFolder) {
  std::string cfg = (dir_ / "cfg").string();
  {
    // An absolute XDG_CONFIG_HOME is used as given. A relative one is ignored in favour of .config
    // under the home.
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", cfg);
    EXPECT_EQ(ProfilePath("brontavel2.ini"), cfg + "/brontavel2.ini");
    TIniFile ini("brontavel2.ini");
    ini.WriteInteger("Data", "Runs", 4);  // creates the folder
    EXPECT_TRUE(fs::exists(cfg + "/brontavel2.ini"));
  }
  testsupport::ScopedEnv relative("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(ProfilePath("brontavel2.ini"), home_.Home() + "/.config/brontavel2.ini");
}

TEST_F(IniFileTest, PathThroughAFileIsReportedNotCrashed) {
  Put("x");
  std::string inside = path_ + "/sub/settings.ini";
  // The path passes through a regular file, so its folder cannot exist: reading gives the default
  // and writing raises.
  TIniFile ini(inside);
  EXPECT_EQ(ini.ReadInteger("Data", "Runs", 1), 1);
  EXPECT_THROW(ini.WriteInteger("Data", "Runs", 2), EIniFileException);
}

}  // namespace
