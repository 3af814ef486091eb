/*
 * Helpers that let tests create, date and inspect files. ACL and extended attribute access runs
 * setfacl, getfacl, setfattr and getfattr through a shell, and every path, name and value is
 * passed through Quoted first. LeftoverOfADeadSave forks a child that starts a replacing save and
 * exits partway through the write. It then compares sorted listings of the folder from before and
 * after to name what the save left behind.
 */
#include "tests/support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/fs/fs.h"
#include "tests/support/process.h"

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The flush result also reflects a failed open or an earlier failed write, because the
    // stream's state carries them forward.
    if (!out.flush()) throw std::runtime_error("cannot write the test file " + path);
  }
  // A negative mode skips chmod and keeps the bits the file got when it was created.
  if (mode >= 0 && ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::runtime_error("cannot set the bits of the test file " + path);
  }
}

void ShiftMtime(const std::string& path, int seconds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot examine the test file " + path);
  // Keeps the access time and moves only the modification time. For example, an mtime of 1000 with
  // seconds -60 becomes 940.
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot date the test file " + path);
}

std::vector<std::string> FolderEntriesInListingOrder(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Skips the . and .. entries; a folder that cannot be opened yields an empty list.
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names = FolderEntriesInListingOrder(dir);
  // Sorted so that two listings compare equal no matter what order readdir returns.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
std::string Quoted(const std::string& s) {
  std::string q = "'";
  // Each ' becomes '\'' (close the quote, an escaped quote, reopen). So it's becomes 'it'\''s',
  // which the shell passes through literally.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

bool SetAcl(const std::string& path, const std::string& entries) {
  // Starts nonzero so that only a reported exit status of 0 counts as success.
  int status = -1;
  CommandOutput("setfacl -m " + Quoted(entries) + " " + Quoted(path) + " 2>/dev/null", &status);
  return status == 0;
}

std::string AclOf(const std::string& path) { return CommandOutput("getfacl -c -E -p " + Quoted(path) + " 2>/dev/null"); }

bool SetUserAttribute(const std::string& path, const std::string& name, const std::string& value) {
  int status = -1;
  CommandOutput("setfattr -n " + Quoted(name) + " -v " + Quoted(value) + " " + Quoted(path) + " 2>/dev/null", &status);
  return status == 0;
}

std::string UserAttribute(const std::string& path, const std::string& name) {
  int status = -1;
  std::string value =
      CommandOutput("getfattr --absolute-names --only-values -n " + Quoted(name) + " " + Quoted(path) + " 2>/dev/null", &status);
  return status == 0 ? value : "<none>";
}

std::string LeftoverOfADeadSave(const std::string& file) {
  const std::string dir = file.substr(0, file.find_last_of('/'));
  const std::vector<std::string> before = FolderEntries(dir);
  const pid_t pid = ::fork();
  // The child leaves through _exit, so no destructors or exit handlers run and nothing cleans up
  // the half-written save.
  if (pid == 0) {
    auto* save = new plat::TReplacingFile;  // never finished, never freed
    if (save->Open(file)) save->Write("half of the new");
    ::_exit(0);
  }
  if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) return "<none>";
  // Returns the first name, in sorted order, that the earlier listing lacked.
  for (const std::string& name : FolderEntries(dir))
    if (std::find(before.begin(), before.end(), name) == before.end()) return name;
  return "<none>";
}

}  // namespace testsupport
