// Installs Print9 with a null interface: the firmware accepts it, and LocateProtocol then
// answers EFI_SUCCESS with a null record.
#include "providers/Provider.h"

const PROVIDER gProvider = {&gPrint9ProtocolGuid, nullptr};
