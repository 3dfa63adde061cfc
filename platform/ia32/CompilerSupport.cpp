// The three functions the compiler calls on its own, even in freestanding code, to copy
// or clear a structure or array too large for a few moves. There is no C library to
// supply them. Written as string instructions so the compiler cannot recognise the
// loop and turn it back into a call to the function itself.

#include <stddef.h>

extern "C" void* memcpy(void* Destination, const void* Source, size_t Count) {
  void* Result = Destination;
  asm volatile("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Count) : : "memory");
  return Result;
}

// An overlapping copy onto a higher address runs backward (direction flag set) from the
// last byte, so no source byte is overwritten before it is read.
extern "C" void* memmove(void* Destination, const void* Source, size_t Count) {
  if (Destination <= Source || static_cast<char*>(Destination) >= static_cast<const char*>(Source) + Count) {
    return memcpy(Destination, Source, Count);
  }
  void* Last = static_cast<char*>(Destination) + Count - 1;
  const void* SourceLast = static_cast<const char*>(Source) + Count - 1;
  asm volatile("std\n\trep movsb\n\tcld" : "+D"(Last), "+S"(SourceLast), "+c"(Count) : : "memory");
  return Destination;
}

extern "C" void* memset(void* Destination, int Value, size_t Count) {
  void* Result = Destination;
  asm volatile("rep stosb" : "+D"(Destination), "+c"(Count) : "a"(Value) : "memory");
  return Result;
}
