// The task priority level as the checker reads it on the firmware: RaiseTPL answers the
// level it was called at, and the level is put straight back.
#pragma once
#include "kit/Uefi.h"

inline EFI_TPL FirmwareCurrentTpl() {
  const EFI_TPL Level = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Level);
  return Level;
}

inline VOID FirmwareRestoreTpl(EFI_TPL Tpl) { gBS->RestoreTPL(Tpl); }
