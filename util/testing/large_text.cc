/*
 * Builds a multi-GiB text that costs little memory. Create reserves an inaccessible range rounded
 * up to whole segments and fills one memfd segment with 'a'. It then maps that segment privately
 * over every segment of the range, so reads see 'a' everywhere and only the pages Write touches
 * get memory of their own. The destructor unmaps the whole rounded range, recomputing it from
 * size_.
 */
#include "util/testing/large_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"

namespace zerin {
namespace testing {
namespace {

// The repeated segment: large enough to keep the number of mappings well
// below the kernel's limit for multi-GiB texts.
constexpr size_t kSegment = size_t{4} << 20;

}  // namespace

std::unique_ptr<LargeText> LargeText::Create(size_t size, std::string* error) {
  auto fail = [&](const char* what) -> std::unique_ptr<LargeText> {
    if (error != nullptr) *error = absl::StrCat(what, ": ", std::strerror(errno));
    return nullptr;
  };
  // Rounds up to whole segments: 5 MiB becomes 8 MiB, two 4 MiB segments.
  const size_t reserved = (size + kSegment - 1) / kSegment * kSegment;
  void* base = mmap(nullptr, reserved, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return fail("reserving address space");
  // The reservation is owned from here, so each failure below unmaps it through the destructor;
  // size_ still holds `reserved`, which rounds to itself.
  std::unique_ptr<LargeText> text(new LargeText(static_cast<char*>(base), reserved));
  const int fd = memfd_create("large_text", 0);
  if (fd < 0) return fail("memfd_create");
  if (ftruncate(fd, kSegment) != 0) {
    close(fd);
    return fail("ftruncate");
  }
  void* segment = mmap(nullptr, kSegment, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (segment == MAP_FAILED) {
    close(fd);
    return fail("mapping the segment");
  }
  std::memset(segment, 'a', kSegment);
  // The file keeps its 'a' contents through fd; this writable view was needed only to fill it.
  munmap(segment, kSegment);
  for (size_t offset = 0; offset < reserved; offset += kSegment) {
    // MAP_FIXED replaces that part of the PROT_NONE reservation in place, and MAP_PRIVATE makes a
    // write copy the page instead of changing the shared segment.
    if (mmap(text->data_ + offset, kSegment, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_FIXED | MAP_NORESERVE, fd, 0) == MAP_FAILED) {
      close(fd);
      return fail("mapping the text");
    }
  }
  // The private mappings stay in place after the descriptor is closed.
  close(fd);
  text->size_ = size;
  return text;
}

LargeText::~LargeText() {
  const size_t reserved = (size_ + kSegment - 1) / kSegment * kSegment;
  munmap(data_, reserved);
}

void LargeText::Write(size_t offset, absl::string_view bytes) {
  std::memcpy(data_ + offset, bytes.data(), bytes.size());
}

}  // namespace testing
}  // namespace zerin
