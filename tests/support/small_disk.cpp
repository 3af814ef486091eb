/*
 * Mounts a small tmpfs through mount(2), or a btrfs image made with mkfs.btrfs and loop-mounted
 * through shell commands. Each failing step records Why_ and returns with Mounted_ false, and the
 * destructor undoes only what was recorded. Fill takes the free room with a filler file in the
 * mount and gives part of it back; Unfill deletes that file.
 */
#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/process.h"

namespace testsupport {

// Top_ and Filler_ are set before any check, so Top() is valid even when the disk is not ready.
SmallDisk::SmallDisk(const std::string& at, std::size_t bytes, Kind kind) : Top_(at), Filler_(at + "/.filler") {
  if (::geteuid() != 0) {
    Why_ = "a small file system of the test's own can be mounted by root only";
    return;
  }
  // EEXIST is accepted, so an existing folder is reused as the mount point.
  if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
    Why_ = "cannot make " + at + ": " + std::strerror(errno);
    return;
  }
  if (kind == kBtrfs) {
    Image_ = at + ".img";
    // Emptying an old image first throws away its contents before it is sized again; ENOENT just
    // means there was none.
    if (::truncate(Image_.c_str(), 0) != 0 && errno != ENOENT) {
      Why_ = "cannot empty " + Image_ + ": " + std::strerror(errno);
      return;
    }
    int fd = ::open(Image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      Why_ = "cannot make " + Image_ + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    int status = 0;
    // 2>&1 sends the tool's error text into Why_; -f lets mkfs overwrite the image.
    std::string said = CommandOutput("mkfs.btrfs -q -f '" + Image_ + "' 2>&1", &status);
    if (status != 0) {
      Why_ = "no btrfs here (mkfs.btrfs: " + said + ")";
      return;
    }
    said = CommandOutput("mount -t btrfs -o loop '" + Image_ + "' '" + at + "' 2>&1", &status);
    if (status != 0) {
      Why_ = "cannot mount a btrfs image here: " + said;
      return;
    }
    ::chmod(at.c_str(), 0755);
    Mounted_ = true;
    return;
  }
  // For one MiB this gives "size=1048576,mode=0755".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    Why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  Mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // The loop device goes with the last use of the mount.
  if (Mounted_) ::umount2(Top_.c_str(), MNT_DETACH);
  // Image_ is set only on the btrfs path, so a tmpfs has nothing to unlink.
  if (!Image_.empty()) ::unlink(Image_.c_str());
}

bool SmallDisk::Fill(std::size_t leave) {
  int fd = ::open(Filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // No room even to create the filler already counts as full.
  if (fd < 0) return errno == ENOSPC;
  static const char block[4096] = {};
  // Whole pages first, then single bytes for what a page no longer fits.
  for (std::size_t size = sizeof block; size > 0; size = size > 1 ? size / 2 : 0) {
    for (;;) {
      ssize_t n = ::write(fd, block, size);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) continue;
      if (n < 0 && errno != ENOSPC) {
        ::close(fd);
        return false;
      }
      break;
    }
  }
  bool ok = true;
  if (leave > 0) {
    struct stat st {};
    // When leave exceeds the filler's size nothing is given back and Fill returns false.
    ok = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(leave) &&
         ::ftruncate(fd, st.st_size - static_cast<off_t>(leave)) == 0;
  }
  // What is written and given back counts once it is on the disk.
  ok = ::syncfs(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

void SmallDisk::Unfill() {
  ::unlink(Filler_.c_str());
  // The whole file system is synced through its top folder, since the filler is gone.
  int fd = ::open(Top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

}  // namespace testsupport
