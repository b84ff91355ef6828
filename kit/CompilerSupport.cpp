// The memory routines that the compiler may emit calls to. Cross builds only: a host build
// takes them from its C library. The loops stay loops because -ffreestanding keeps the
// compiler from turning them back into calls to themselves.
using SIZE = __SIZE_TYPE__;

extern "C" void *memset(void *Destination, int Value, SIZE Count) {
  auto *Byte = static_cast<unsigned char *>(Destination);
  while (Count-- != 0) {
    *Byte++ = static_cast<unsigned char>(Value);
  }
  return Destination;
}

extern "C" void *memcpy(void *Destination, const void *Source, SIZE Count) {
  auto *To = static_cast<unsigned char *>(Destination);
  const auto *From = static_cast<const unsigned char *>(Source);
  while (Count-- != 0) {
    *To++ = *From++;
  }
  return Destination;
}

extern "C" void *memmove(void *Destination, const void *Source, SIZE Count) {
  auto *To = static_cast<unsigned char *>(Destination);
  const auto *From = static_cast<const unsigned char *>(Source);
  if (To < From) {
    return memcpy(Destination, Source, Count);
  }
  while (Count-- != 0) {
    To[Count] = From[Count];
  }
  return Destination;
}

extern "C" int memcmp(const void *Left, const void *Right, SIZE Count) {
  const auto *A = static_cast<const unsigned char *>(Left);
  const auto *B = static_cast<const unsigned char *>(Right);
  for (SIZE Index = 0; Index < Count; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}
