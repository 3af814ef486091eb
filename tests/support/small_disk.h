// A small file system of the test's own (a tmpfs with a size, or a btrfs
// image on a loop device, for copy-on-write and file attributes a tmpfs
// lacks), so that a test can fill it and see what a full disk does to a
// write. Mounting is for root; elsewhere, or without the file system's
// tools or the kernel's support, the disk is not ready and Why() says so,
// for the test's skip.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

class SmallDisk {
 public:
  enum Kind { kTmpfs, kBtrfs };
  // Mounts `bytes` of room at the folder `at`, which it makes (a btrfs
  // wants 128 MiB at least; its image lies beside the folder).
  SmallDisk(const std::string& at, std::size_t bytes, Kind kind = kTmpfs);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Ready() const { return Mounted_; }
  const std::string& Why() const { return Why_; }
  const std::string& Top() const { return Top_; }

  // Takes every free byte with a file of its own, until a write fails for
  // want of room, then gives `leave` bytes of it back (on the disk, so
  // that the free room the file system reports says so); false when it
  // failed for another reason.
  bool Fill(std::size_t leave = 0);
  // Gives that room back.
  void Unfill();

 private:
  std::string Top_;
  std::string Filler_;
  std::string Image_;
  bool Mounted_ = false;
  std::string Why_;
};

}  // namespace testsupport
