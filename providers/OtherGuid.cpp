// A working record installed under a GUID one bit away from Print9's: whoever finds it
// compared fewer than all 16 bytes.
#include "providers/Provider.h"

namespace {

constexpr EFI_GUID NearPrint9Guid = {0xF05976EF, 0x83F1, 0x4F3D, {0x86, 0x19, 0xF7, 0x59, 0x5D, 0x41, 0xE5, 0x60}};

PRINT9_PROTOCOL Print9 = {nullptr, SamplePrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&NearPrint9Guid, &Print9};
