// A working record installed under a GUID one bit away from Print9's (the last byte's lowest
// bit): whoever finds it compared fewer than all 16 bytes.
#include "providers/Provider.h"

namespace {

constexpr EFI_GUID NearPrint9Guid = [] {
  EFI_GUID Guid = gPrint9ProtocolGuid;
  Guid.Data4[7] ^= 0x01;
  return Guid;
}();

PRINT9_PROTOCOL Print9 = {nullptr, SamplePrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&NearPrint9Guid, &Print9};
