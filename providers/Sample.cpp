// The sample provider: what a correct Print9 provider looks like.
#include "providers/Provider.h"

namespace {
PRINT9_PROTOCOL Print9 = {nullptr, SamplePrintToBuffer};
}

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};
