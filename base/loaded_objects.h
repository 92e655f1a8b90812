// The objects the dynamic loader has mapped (the program, its shared
// libraries, the vDSO), as one walk of a stack finds them: which one an
// address lies in, whether it is code, and where the object's unwind tables
// lie. A walk makes one beside its memory reader:
//
//   internal::CheckedReader memory;
//   internal::LoadedObjects objects(&memory);
//   if (objects.IsReturnAddress(word)) ...
//
// The loader's own lock-free lookup answers which object it is, whenever
// it was loaded; nothing is parsed from a file, nothing allocated: safe in
// a signal handler.

#ifndef ZERIN_BASE_LOADED_OBJECTS_H_
#define ZERIN_BASE_LOADED_OBJECTS_H_

#include <link.h>

#include <cstdint>

#include "base/stack_memory.h"

namespace zerin {
namespace base {
namespace internal {

// An object the dynamic loader has mapped, as a walk found it.
struct LoadedObject {
  uintptr_t start = 0;  // its mapping: [start, end)
  uintptr_t end = 0;
  uintptr_t bias = 0;  // what its addresses are relative to
  // Its program headers, or null where its first page could not be read or
  // holds no ELF header whose program headers lie in it.
  const ElfW(Phdr)* segments = nullptr;
  int segment_count = 0;
  const uint8_t* eh_frame_header = nullptr;  // null: no unwind tables
};

// The objects one walk's addresses were found in (a dump's frames come from
// a few of them). Made for one walk, on the walking thread, with the
// reader that checks an object's first page before it is read.
class LoadedObjects {
 public:
  explicit LoadedObjects(CheckedReader* memory) : memory_(memory) {}
  LoadedObjects(const LoadedObjects&) = delete;
  LoadedObjects& operator=(const LoadedObjects&) = delete;

  // The loaded object that `address` lies in; null where there is none.
  const LoadedObject* Find(uintptr_t address) {
    for (int i = 0; i < objects_; ++i) {
      const LoadedObject& object = object_[i];
      if (address - object.start < object.end - object.start) return &object;
    }
    return FindAnother(address);
  }

  // Whether `address` lies in an executable segment of a loaded object: the
  // object's program headers, mapped with it, say which of its segments
  // hold code. Code made at run time outside any object is not counted: no
  // frame of it is shown (it has no tables and no symbols to show it by).
  bool IsCode(uintptr_t address);

  // A return address points after its call; the call itself, one byte
  // earlier, is what must be code (the two differ when the call is the last
  // instruction of a segment).
  bool IsReturnAddress(uintptr_t address) {
    return address != 0 && IsCode(address - 1);
  }

 private:
  const LoadedObject* FindAnother(uintptr_t address);

  static constexpr int kObjects = 4;
  CheckedReader* const memory_;
  int objects_ = 0;
  int next_object_ = 0;
  LoadedObject object_[kObjects];
};

}  // namespace internal
}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_LOADED_OBJECTS_H_
