#include "platform/fs/fs.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/classes/classes.h"
#include "platform/sysutils/sysutils.h"

namespace plat {

namespace {

std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

// The value of XDG_DESKTOP_DIR in user-dirs.dirs: a quoted path, absolute or
// starting with $HOME; anything else is ignored.
std::string DesktopFromUserDirs(const std::string& home) {
  // The desktop writes a few lines; anything far larger is not that file.
  TFileText file = ReadWholeFile(ConfigFolder() + "/user-dirs.dirs", 1 << 20);
  if (!file.Ok()) return std::string();
  const std::string key = "XDG_DESKTOP_DIR=";
  std::size_t pos = 0;
  while (pos < file.Text.size()) {
    std::size_t nl = file.Text.find('\n', pos);
    if (nl == std::string::npos) nl = file.Text.size();
    std::string line = file.Text.substr(pos, nl - pos);
    pos = nl + 1;
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string v = line.substr(start + key.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    std::string path;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      path += v[i];
    }
    if (path.compare(0, 5, "$HOME") == 0 && (path.size() == 5 || path[5] == '/')) {
      path = home + path.substr(5);
    }
    if (!path.empty() && path[0] == '/') return path;
  }
  return std::string();
}

// Makes the new name reach the disk as well as the new bytes.
void SyncFolder(const std::string& folder) {
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

// ---- the user's folders ----------------------------------------------------------

std::string HomeFolder() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return "/";
}

std::string ConfigFolder() {
  std::string dir = AbsoluteEnv("XDG_CONFIG_HOME");
  return dir.empty() ? HomeFolder() + "/.config" : dir;
}

std::string DataFolder() {
  std::string dir = AbsoluteEnv("XDG_DATA_HOME");
  return dir.empty() ? HomeFolder() + "/.local/share" : dir;
}

std::string DesktopFolder() {
  std::string home = HomeFolder();
  std::string dir = DesktopFromUserDirs(home);
  return dir.empty() ? home + "/Desktop" : dir;
}

// ---- paths and folders -------------------------------------------------------------

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string AbsolutePath(const std::string& path) {
  std::string full = path;
  if (path.empty() || path[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return path;
    full = std::string(cwd) + "/" + path;
    std::free(cwd);
  }
  std::string out;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (!part.empty() && part != ".") out += "/" + part;
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

bool ForceDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!ForceDirectories(path.substr(0, slash), mode)) return false;
  }
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Another process may have made it in the meantime.
  if (errno == EEXIST) {
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
  }
  return false;
}

// ---- reading -------------------------------------------------------------------------

TFileText ReadWholeFile(const std::string& path, std::int64_t maxBytes) {
  TFileText r;
  auto fail = [&r](TReadStep step, int code) {
    r.Failed = step;
    r.Code = code;
    r.Text.clear();
    return std::move(r);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(rsOpen, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(rsOpen, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(rsNotFile, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  r.Dev = st.st_dev;
  r.Ino = st.st_ino;
  if (maxBytes >= 0 && st.st_size > maxBytes) {
    ::close(fd);
    return fail(rsTooLarge, EFBIG);
  }
  if (st.st_size > 0) r.Text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(rsRead, err);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (maxBytes >= 0 && static_cast<std::int64_t>(r.Text.size()) + n > maxBytes) {
      ::close(fd);
      return fail(rsTooLarge, EFBIG);
    }
    r.Text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

// ---- replacing -----------------------------------------------------------------------

namespace {

// Where a chain of symbolic links ends: the first name that is no link,
// even one that does not exist (a link that leads nowhere names the file
// to be made). Empty with errno set when the chain cannot be followed.
std::string EndOfLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return errno == ENOENT ? cur : std::string();
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), to.data(), to.size());
    if (n < 0) return std::string();
    to.resize(static_cast<std::size_t>(n));
    if (to.empty()) {
      errno = ENOENT;
      return std::string();
    }
    if (to[0] != '/') {
      std::string folder = FolderOf(cur);
      if (!folder.empty()) to = (folder == "/" ? folder : folder + "/") + to;
    }
    cur = to;
  }
  errno = ELOOP;
  return std::string();
}

// Writes all of [data, data + size) at offset; false with errno set.
bool WriteAllAt(int fd, const char* data, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The old length back, and the room reserved past it given back.
void CutBackTo(int fd, off_t length, std::size_t reserved) {
  int err = errno;
  (void)::ftruncate(fd, length);
  if (reserved > static_cast<std::size_t>(length))
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, length,
                      static_cast<off_t>(reserved) - length);
  errno = err;
}

// The temporary files' names: "." + stem + "." + pid + "-" + count + ".tmp". The stem is the file's name,
// or where that could make the name too long for the folder, the name's
// start (whole UTF-8 characters) + "~" + a hash of the whole name, so that a
// save finds the leftovers of its own file either way.
constexpr std::size_t kTempFixed = 1 + 1 + 10 + 1 + 10 + 4;  // the dots, pid, count, ".tmp" at their longest
constexpr std::size_t kHashPart = 1 + 16;                    // "~" + 16 hex digits

std::size_t NameMax(const std::string& folder) {
  errno = 0;
  long max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

std::string TempStem(const std::string& fileName, std::size_t nameMax) {
  if (fileName.size() + kTempFixed <= nameMax) return fileName;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same in every program and version
  for (unsigned char c : fileName) hash = (hash ^ c) * 1099511628211ull;
  std::size_t keep = nameMax > kTempFixed + kHashPart ? nameMax - kTempFixed - kHashPart : 0;
  keep = std::min(keep, fileName.size());
  while (keep > 0 && (static_cast<unsigned char>(fileName[keep]) & 0xC0) == 0x80) --keep;
  static const char hex[] = "0123456789abcdef";
  std::string stem = fileName.substr(0, keep) + "~";
  for (int shift = 60; shift >= 0; shift -= 4) stem += hex[(hash >> shift) & 0xF];
  return stem;
}

// Splits a temporary file's name into its stem and process id (0 when the
// digits are too many for one). False for any other name.
bool ParseTempName(const std::string& fileName, std::string* stem, long* pid) {
  const std::size_t n = fileName.size();
  if (n < 8 || fileName[0] != '.') return false;
  std::string tail = fileName.substr(n - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (tail != ".tmp") return false;
  // Back over the count, the "-", the process id and their ".".
  std::size_t at = n - 4;
  auto digitsBack = [&] {
    std::size_t end = at;
    while (at > 0 && fileName[at - 1] >= '0' && fileName[at - 1] <= '9') --at;
    return at < end;
  };
  if (!digitsBack() || at == 0 || fileName[--at] != '-') return false;
  const std::size_t pidEnd = at;
  if (!digitsBack() || at == 0 || fileName[--at] != '.') return false;
  if (at <= 1) return false;  // a name between the two dots
  if (stem) *stem = fileName.substr(1, at - 1);
  if (pid) {
    const std::string digits = fileName.substr(at + 1, pidEnd - at - 1);
    *pid = digits.size() <= 9 ? std::stol(digits) : 0;
  }
  return true;
}

// Removes what earlier saves of the file left in its folder when they died
// (a crash, a kill, a power loss): the process named is gone, and no save
// holds the file locked (as one running on another machine sharing the
// folder does, whose process id means nothing here). A process id reused
// since keeps its leftover until that process ends too.
void RemoveDeadSavesCopies(const std::string& folder, const std::string& fileName) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  const std::string stem = TempStem(fileName, NameMax(folder));
  const std::string prefix = folder.empty() ? std::string() : folder == "/" ? folder : folder + "/";
  std::vector<std::string> dead;
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name, itsStem;
    long pid = 0;
    if (!ParseTempName(name, &itsStem, &pid) || pid <= 0 || pid == ::getpid()) continue;
    // The long form too: a save that could use it before (a folder's
    // limit counts the longest process id and count now).
    if (itsStem != stem && itsStem != fileName) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    dead.push_back(prefix + name);
  }
  ::closedir(dir);
  for (const std::string& path : dead) {
    // Only a regular file (not a link of that name) that no save holds.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
}

// A folder that takes new names but gives none up (append-only or
// immutable): a replacement's rename would fail there, and its temporary
// file would stay.
bool FolderKeepsItsNames(const std::string& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool keeps = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  ::close(fd);
  return keeps;
}

// File systems that write every change to new room: a reservation made
// for a file keeps nothing for overwriting its bytes there.
bool CopiesOnWrite(int fd, struct statfs& fs) {
  constexpr unsigned long kBtrfs = 0x9123683E, kZfs = 0x2FC12FC1, kBcachefs = 0xCA451A4E;
  if (::fstatfs(fd, &fs) != 0) return false;
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  return type == kBtrfs || type == kZfs || type == kBcachefs;
}

// The old file's access ACL, with the permission bits `bits` put in as a
// chmod would (the mask stands for the group bits); null where the file
// system keeps none. errno is 0 then, or the reason it could not be read.
acl_t AclWithBits(const std::string& path, mode_t bits) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    if (errno == ENOTSUP || errno == ENOSYS) errno = 0;
    return nullptr;
  }
  bool hasMask = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) hasMask = true;
  }
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) continue;
    int shift = -1;
    if (tag == ACL_USER_OBJ) shift = 6;
    else if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !hasMask)) shift = 3;
    else if (tag == ACL_OTHER) shift = 0;
    if (shift < 0) continue;
    acl_permset_t perms;
    if (::acl_get_permset(entry, &perms) != 0) continue;
    ::acl_clear_perms(perms);
    if (bits & (4u << shift)) ::acl_add_perm(perms, ACL_READ);
    if (bits & (2u << shift)) ::acl_add_perm(perms, ACL_WRITE);
    if (bits & (1u << shift)) ::acl_add_perm(perms, ACL_EXECUTE);
    ::acl_set_permset(entry, perms);
  }
  errno = 0;
  return acl;
}

// The names of the file's user.* attributes; false with errno set when
// they cannot be listed.
bool UserAttributeNames(const std::string& path, std::vector<std::string>& names) {
  std::string list;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == ENOSYS) return true;
      return false;
    }
    list.assign(static_cast<std::size_t>(size), '\0');
    size = ::listxattr(path.c_str(), list.data(), list.size());
    if (size >= 0) {
      list.resize(static_cast<std::size_t>(size));
      for (std::size_t at = 0; at < list.size();) {
        std::string name = list.c_str() + at;
        at += name.size() + 1;
        if (name.compare(0, 5, "user.") == 0) names.push_back(name);
      }
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
  }
  return false;
}

}  // namespace

TReplacingFile::~TReplacingFile() { Discard(); }

bool TReplacingFile::Fail(TWriteStep step, int code) {
  Discard();
  Fault_.Step = step;
  Fault_.Code = code;
  return false;
}

void TReplacingFile::DropTemp() {
  if (!Temp_.empty() && ::unlink(Temp_.c_str()) != 0 && errno != ENOENT) {
    // What cannot go at least gives up its bytes (a password among them),
    // and the caller learns of it.
    const int err = errno;
    if (Fd_ < 0 || ::ftruncate(Fd_, 0) != 0) (void)::truncate(Temp_.c_str(), 0);
    Fault_.Leftover = Temp_;
    LeftoverCode_ = err;
  }
  if (Fd_ >= 0) ::close(Fd_);
  Fd_ = -1;
  Temp_.clear();
}

void TReplacingFile::Discard() {
  DropTemp();
  InPlace_ = false;
  Pending_.clear();
}

bool TReplacingFile::Open(const std::string& path, const TReplaceOptions& options) {
  Discard();
  Fault_ = TWriteFault{};
  LeftoverCode_ = 0;
  Target_ = path;
  SetBits_ = false;
  Mode_ = options.Mode;
  InPlaceAllowed_ = options.InPlaceWhereNeeded;
  if (options.ThroughLinks) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        Target_ = real;
        ::free(real);
      } else {
        Target_ = EndOfLinks(path);
        if (Target_.empty()) return Fail(wsReplace, errno);
      }
    }
  }
  if (Target_.empty()) return Fail(wsReplace, ENOENT);
  struct stat& old = Old_;
  old = {};
  Exists_ = ::stat(Target_.c_str(), &old) == 0;
  const bool exists = Exists_;
  // The rename would put a file in a folder's place (or fail on it).
  if (exists && S_ISDIR(old.st_mode)) return Fail(wsReplace, EISDIR);
  if (exists && options.RespectReadOnly && ::access(Target_.c_str(), W_OK) != 0) return Fail(wsReplace, errno);
  InPlaceAllowed_ = InPlaceAllowed_ && exists && S_ISREG(old.st_mode);

  const std::string folder = FolderOf(Target_);
  const std::string name = ExtractFileName(Target_);
  if (options.MakeFolder && !folder.empty() && !ForceDirectories(folder, options.FolderMode)) {
    return Fail(wsFolder, errno);
  }
  RemoveDeadSavesCopies(folder, name);
  if (options.Mode >= 0) {
    SetBits_ = true;
    Bits_ = static_cast<mode_t>(options.Mode);
  } else if (exists) {
    SetBits_ = true;
    Bits_ = old.st_mode & 07777;
  }
  // Another name of the same file would keep the old bytes after a rename.
  if (InPlaceAllowed_ && old.st_nlink > 1 && OpenInPlace()) return true;
  if (FolderKeepsItsNames(folder)) {
    if (InPlaceAllowed_ && OpenInPlace()) return true;
    return Fail(wsReplace, EPERM);
  }

  // Named after the file and this process, so leftovers of a crash are easy
  // to tell; O_EXCL steps over any that are still there.
  static std::atomic<unsigned> counter{0};
  std::string prefix = (folder.empty() ? std::string() : folder == "/" ? folder : folder + "/") + "." +
                       TempStem(name, NameMax(folder)) + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100 && Fd_ < 0; ++attempt) {
    Temp_ = prefix + std::to_string(counter++) + ".tmp";
    // A new file gets NewMode less the umask; fixed bits are set on commit.
    Fd_ = ::open(Temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, SetBits_ ? 0600 : options.NewMode);
    if (Fd_ < 0 && errno != EEXIST) {
      int err = errno;
      Temp_.clear();
      // Only the folder's permissions: a full disk or a read-only file
      // system would fail the write in place as well.
      if ((err == EACCES || err == EPERM) && InPlaceAllowed_ && OpenInPlace()) return true;
      return Fail(wsCreate, err);
    }
  }
  if (Fd_ < 0) {
    Temp_.clear();
    return Fail(wsCreate, EEXIST);
  }
  // Held until the rename: a later save, here or on another machine sharing
  // the folder, leaves the file of a running save alone.
  (void)::flock(Fd_, LOCK_EX | LOCK_NB);
  if (exists) {
    // A file the group shares must stay the group's; its ACL and
    // attributes say who else may read it.
    const bool owners = TakeOwners();
    const int err = CarryAttributes();
    if ((!owners || err != 0) && InPlaceAllowed_ && SwitchToInPlace()) return true;
    if (err != 0) return Fail(wsWrite, err);
  }
  return true;
}

bool TReplacingFile::TakeOwners() {
  struct stat now {};
  if (::fstat(Fd_, &now) != 0) return false;
  if (now.st_uid == Old_.st_uid && now.st_gid == Old_.st_gid) return true;
  if (::fchown(Fd_, Old_.st_uid, Old_.st_gid) == 0) return true;
  // Giving the file away is for root; keeping its group is enough.
  if (now.st_gid == Old_.st_gid) return true;
  return ::fchown(Fd_, static_cast<uid_t>(-1), Old_.st_gid) == 0;
}

int TReplacingFile::CarryAttributes() {
  // The ACL with the bits the file gets, so that it is no wider than the
  // file is to be at any time.
  acl_t acl = AclWithBits(Target_, Bits_);
  int err = errno;
  if (acl) {
    // A plain ACL on both sides is the permission bits, set on commit.
    if ((::acl_equiv_mode(acl, nullptr) != 0 || ::acl_extended_fd(Fd_) != 0) && ::acl_set_fd(Fd_, acl) != 0)
      err = errno;
    ::acl_free(acl);
  }
  if (err != 0) return err;
  std::vector<std::string> names;
  if (!UserAttributeNames(Target_, names)) return errno;
  for (const std::string& attr : names) {
    std::string value;
    ssize_t size = ::getxattr(Target_.c_str(), attr.c_str(), nullptr, 0);
    if (size > 0) {
      value.resize(static_cast<std::size_t>(size));
      size = ::getxattr(Target_.c_str(), attr.c_str(), value.data(), value.size());
    }
    if (size < 0 && errno == ENODATA) continue;  // gone meanwhile
    if (size < 0) return errno;
    value.resize(static_cast<std::size_t>(size));
    if (::fsetxattr(Fd_, attr.c_str(), value.data(), value.size(), 0) != 0) return errno;
  }
  return 0;
}

bool TReplacingFile::SwitchToInPlace() {
  const int tempFd = Fd_;
  Fd_ = -1;
  if (!OpenInPlace()) {
    Fd_ = tempFd;
    return false;
  }
  const int fd = Fd_;
  Fd_ = tempFd;
  DropTemp();
  Fd_ = fd;
  return true;
}

bool TReplacingFile::OpenInPlace() {
  // Nothing is changed yet: a replacement dropped before its commit leaves
  // the file as it was.
  int fd = ::open(Target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat now {};
  // The file looked at above, still a regular file.
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != Old_.st_dev || now.st_ino != Old_.st_ino) {
    ::close(fd);
    return false;
  }
  Fd_ = fd;
  InPlace_ = true;
  ForceBits_ = Mode_ >= 0 && (now.st_mode & 07777) != static_cast<mode_t>(Mode_);
  return true;
}

bool TReplacingFile::CommitInPlace() {
  // Fixed bits first (a file holding a password is made private before the
  // password goes in); one that cannot get them is not written.
  if (ForceBits_ && ::fchmod(Fd_, Bits_) != 0) return Fail(wsWrite, errno);
  struct stat st {};
  if (::fstat(Fd_, &st) != 0) return Fail(wsWrite, errno);
  const off_t oldLength = st.st_size;
  const std::size_t length = Pending_.size();
  // A write past the file-size limit fails where the limit lies, which may
  // be inside the old bytes.
  rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && length > limit.rlim_cur)
    return Fail(wsWrite, EFBIG);
  // Room for every new byte, holes of the old file included, before any
  // old byte goes; the file keeps its length meanwhile. A file system
  // without reservations gets its room from the write past the old end.
  if (length > 0 && ::fallocate(Fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
    CutBackTo(Fd_, oldLength, length);
    return Fail(wsWrite, errno);
  }
  // What lies past the old end first: a failure there is cut off again.
  if (static_cast<off_t>(length) > oldLength &&
      !WriteAllAt(Fd_, Pending_.data() + oldLength, length - static_cast<std::size_t>(oldLength), oldLength)) {
    CutBackTo(Fd_, oldLength, length);
    return Fail(wsWrite, errno);
  }
  const std::size_t over = std::min(length, static_cast<std::size_t>(oldLength));
  // A copy-on-write file system puts every overwritten byte in new room,
  // which no reservation keeps: the old bytes go only when the room it
  // reports free holds the new ones, counted once what is pending is on
  // the disk (it reports neither writes nor removals before that).
  struct statfs fs {};
  if (over > 0 && CopiesOnWrite(Fd_, fs)) {
    if (::syncfs(Fd_) != 0 || ::fstatfs(Fd_, &fs) != 0) {
      CutBackTo(Fd_, oldLength, length);
      return Fail(wsWrite, errno);
    }
    const std::uint64_t unit = fs.f_frsize > 0 ? static_cast<std::uint64_t>(fs.f_frsize) : 4096;
    // Whole blocks, and some to spare for the file system's own records.
    const std::uint64_t need = (over + unit - 1) / unit * unit + (std::uint64_t{64} << 10);
    if (static_cast<std::uint64_t>(fs.f_bavail) * unit < need) {
      CutBackTo(Fd_, oldLength, length);
      return Fail(wsWrite, ENOSPC);
    }
  }
  // Then over the old bytes, whose room is there already.
  if (!WriteAllAt(Fd_, Pending_.data(), over, 0)) return Fail(wsWrite, errno);
  if (static_cast<off_t>(length) < oldLength && ::ftruncate(Fd_, static_cast<off_t>(length)) != 0)
    return Fail(wsWrite, errno);
  if (::fsync(Fd_) != 0) return Fail(wsWrite, errno);
  int fd = Fd_;
  Fd_ = -1;
  if (::close(fd) != 0) return Fail(wsWrite, errno);
  Pending_.clear();
  InPlace_ = false;
  return true;
}

bool TReplacingFile::Write(const void* data, std::size_t size) {
  if (Fd_ < 0) return false;
  if (InPlace_) {
    Pending_.append(static_cast<const char*>(data), size);
    return true;
  }
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(Fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(wsWrite, errno);
    if (n == 0) return Fail(wsWrite, ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool TReplacingFile::Commit() {
  if (Fd_ < 0) return false;
  if (!(InPlace_ ? CommitInPlace() : CommitTemp())) return false;
  if (!Fault_.Leftover.empty()) {
    Fault_.Step = wsLeftover;
    Fault_.Code = LeftoverCode_;
    return false;
  }
  return true;
}

bool TReplacingFile::CommitTemp() {
  if (SetBits_ && ::fchmod(Fd_, Bits_) != 0) return Fail(wsWrite, errno);
  if (::fsync(Fd_) != 0) return Fail(wsWrite, errno);
  // Still open, so still locked, while it is renamed.
  if (::rename(Temp_.c_str(), Target_.c_str()) != 0) {
    int err = errno;
    // A sticky folder keeps another user's file from being replaced, not
    // from being written.
    if ((err == EPERM || err == EACCES) && InPlaceAllowed_) {
      TFileText copy = ReadWholeFile(Temp_);
      DropTemp();
      if (copy.Ok() && OpenInPlace()) {
        Pending_ = std::move(copy.Text);
        return CommitInPlace();
      }
    }
    return Fail(wsReplace, err);
  }
  Temp_.clear();
  // Its bytes are on the disk already (fsync above).
  ::close(Fd_);
  Fd_ = -1;
  SyncFolder(FolderOf(Target_));
  return true;
}

TWriteFault ReplaceFile(const std::string& path, const std::string& content, const TReplaceOptions& options) {
  TReplacingFile file;
  if (file.Open(path, options) && file.Write(content)) file.Commit();
  return file.Fault();
}

void WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  TReplaceOptions options;
  options.Mode = static_cast<int>(mode);
  TWriteFault f = ReplaceFile(path, content, options);
  const char* reason = std::strerror(f.Code);
  switch (f.Step) {
    case wsNone: return;
    case wsFolder:
    case wsCreate: throw EFCreateError(Format("Cannot create file %s: %s", path.c_str(), reason));
    case wsWrite: throw EWriteError(Format("Cannot write file %s: %s", path.c_str(), reason));
    case wsReplace: throw EWriteError(Format("Cannot replace file %s: %s", path.c_str(), reason));
    case wsLeftover:
      throw EWriteError(Format("Wrote file %s, but cannot remove its temporary copy %s: %s", path.c_str(),
                               f.Leftover.c_str(), reason));
  }
}

bool IsReplacementName(const std::string& fileName) { return ParseTempName(fileName, nullptr, nullptr); }

void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

std::size_t OpenDescriptorCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the list's own
}

bool FileSystemNow(const std::string& folder, struct timespec& now) {
  std::string name = folder + "/.zvclock-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  const int err = errno;
  ::close(fd);
  ::unlink(name.c_str());
  if (!ok) {
    errno = err;
    return false;
  }
  now = st.st_mtim;
  return true;
}

}  // namespace plat
