// Byte-buffer operations and the final halt.

#include "PeiSupport.h"
#include "hw/Primitives.h"

// Overlapping ranges are copied as if through a temporary buffer: backwards when the
// destination lies above the source inside the source's range.
void* CopyBytes(void* Destination, const void* Source, uint32_t Length) {
  auto* To = static_cast<uint8_t*>(Destination);
  auto* From = static_cast<const uint8_t*>(Source);
  if (Length == 0 || To == From) {
    return Destination;
  }
  if (To > From && To < From + Length) {
    while (Length-- != 0) {
      To[Length] = From[Length];
    }
  } else {
    for (uint32_t Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}

void* ZeroBytes(void* Buffer, uint32_t Length) {
  auto* Bytes = static_cast<uint8_t*>(Buffer);
  for (uint32_t Index = 0; Index < Length; Index++) {
    Bytes[Index] = 0;
  }
  return Buffer;
}

// The first unequal byte of First minus that of Second, both unsigned; 0 when all
// Length bytes agree or both pointers are the same.
int32_t CompareBytes(const void* First, const void* Second, uint32_t Length) {
  if (First == Second) {
    return 0;
  }
  auto* Left = static_cast<const uint8_t*>(First);
  auto* Right = static_cast<const uint8_t*>(Second);
  for (uint32_t Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return static_cast<int32_t>(Left[Index]) - static_cast<int32_t>(Right[Index]);
    }
  }
  return 0;
}

bool GuidsEqual(const EFI_GUID* First, const EFI_GUID* Second) {
  return CompareBytes(First, Second, sizeof(EFI_GUID)) == 0;
}

void HaltForever() {
  for (;;) {
    CpuHaltPause();
  }
}
