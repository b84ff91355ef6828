// A record whose slot 1 is null: whoever calls it jumps to address 0, and the firmware
// stops with a processor exception.
#include "providers/Provider.h"

namespace {
PRINT9_PROTOCOL Print9 = {nullptr, nullptr};
}

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};
