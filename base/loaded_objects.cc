#include "base/loaded_objects.h"

#include <dlfcn.h>
#include <elf.h>
#include <string.h>

#include <algorithm>
#include <atomic>

namespace zerin {
namespace base {
namespace internal {
namespace {

// The starts of loaded objects whose first page a dump found readable and
// holding an ELF header: later dumps take them as they are and spare the
// system call of the check. (Their headers and tables are read in place,
// within the mapping the loader reports: one unloaded meanwhile would make
// that fault whether or not it was checked before.)
constexpr int kCheckedObjects = 16;
std::atomic<uintptr_t> checked_object_start[kCheckedObjects];

bool CheckedBefore(uintptr_t start) {
  for (const std::atomic<uintptr_t>& checked : checked_object_start) {
    if (checked.load(std::memory_order_relaxed) == start) return true;
  }
  return false;
}

void RememberChecked(uintptr_t start) {
  const int first = static_cast<int>((start / kPage) % kCheckedObjects);
  for (int i = 0; i < kCheckedObjects; ++i) {
    std::atomic<uintptr_t>& slot =
        checked_object_start[(first + i) % kCheckedObjects];
    uintptr_t empty = 0;
    if (slot.compare_exchange_strong(empty, start, std::memory_order_relaxed)) {
      return;
    }
  }
  checked_object_start[first].store(start, std::memory_order_relaxed);
}

}  // namespace

// The loader's own lookup answers which object it is, without a lock and
// whenever the object was loaded (the system unwinder looks up its tables
// the same way); its first page, which holds its ELF header and program
// headers for any object a linker made, is checked before it is read.
const LoadedObject* LoadedObjects::FindAnother(uintptr_t address) {
  dl_find_object found;
  if (_dl_find_object(reinterpret_cast<void*>(address), &found) != 0 ||
      found.dlfo_link_map == nullptr) {
    return nullptr;
  }
  LoadedObject& object = object_[next_object_];
  next_object_ = (next_object_ + 1) % kObjects;
  objects_ = std::min(objects_ + 1, kObjects);
  object = LoadedObject();
  object.start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
  object.end = reinterpret_cast<uintptr_t>(found.dlfo_map_end);
  object.bias = found.dlfo_link_map->l_addr;
  object.eh_frame_header = static_cast<const uint8_t*>(found.dlfo_eh_frame);
  const ElfW(Ehdr)* header = reinterpret_cast<const ElfW(Ehdr)*>(object.start);
  // Readable: found so by an earlier dump, or now.
  const bool checked_before = object.start != 0 && CheckedBefore(object.start);
  uintptr_t word;
  if (!checked_before && (object.start % kPage != 0 ||
                          !memory_->Copy(object.start, &word, sizeof(word)))) {
    return &object;
  }
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_phentsize != sizeof(ElfW(Phdr)) ||
      header->e_phoff + header->e_phnum * sizeof(ElfW(Phdr)) > kPage) {
    return &object;
  }
  if (!checked_before) RememberChecked(object.start);
  object.segments =
      reinterpret_cast<const ElfW(Phdr)*>(object.start + header->e_phoff);
  object.segment_count = header->e_phnum;
  return &object;
}

bool LoadedObjects::IsCode(uintptr_t address) {
  const LoadedObject* object = Find(address);
  if (object == nullptr) return false;
  for (int i = 0; i < object->segment_count; ++i) {
    const ElfW(Phdr)& segment = object->segments[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const uintptr_t begin = object->bias + segment.p_vaddr;
    if (address >= begin && address - begin < segment.p_memsz) return true;
  }
  return false;
}

}  // namespace internal
}  // namespace base
}  // namespace zerin
