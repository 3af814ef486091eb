// A memory limit for the test program that also holds under
// AddressSanitizer, whose reserved address space rules out RLIMIT_AS: while
// an AllocationCap lives, operator new refuses any single request above
// the cap with std::bad_alloc, as it does when the system has no more to
// give. (Qt's own containers allocate with malloc and are not capped.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

class AllocationCap {
 public:
  explicit AllocationCap(std::size_t bytes);
  ~AllocationCap();
  AllocationCap(const AllocationCap&) = delete;
  AllocationCap& operator=(const AllocationCap&) = delete;
  // Requests refused, and the largest one asked for, since this cap was set.
  static std::int64_t Refused();
  static std::size_t Largest();
};

}  // namespace testsupport
