// memset, which the compiler emits for zeroing a large local (the checker's call records on
// X64 and AArch64). Cross builds only: a host build takes it from its C library. The loop
// stays a loop because -ffreestanding keeps the compiler from turning it back into a call
// to itself.
using SIZE = __SIZE_TYPE__;

extern "C" void *memset(void *Destination, int Value, SIZE Count) {
  auto *Byte = static_cast<unsigned char *>(Destination);
  while (Count-- != 0) {
    *Byte++ = static_cast<unsigned char>(Value);
  }
  return Destination;
}
