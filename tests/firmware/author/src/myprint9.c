/* A Print9 provider as a firmware engineer writes one outside Brisel: plain C, its own
   declarations of the few UEFI types it needs, built by the GNU toolchains. It formats
   %d %u %x %c %s and %% with an optional '-' or '0' flag and a width, counts BufferSize in
   CHAR16 and always leaves a NUL inside it. Built with -DCRASH_ON=N it traps formatting N. */

typedef __UINTPTR_TYPE__ UINTN;
typedef unsigned int UINT32;
typedef unsigned short UINT16;
typedef unsigned char UINT8;
typedef unsigned short CHAR16;
typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;

#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

/* A variadic EFIAPI function walks its arguments the firmware's way: on x86-64 an ELF
   build's own va_list is the System V one. */
#if defined(__x86_64__) && !defined(_WIN32)
typedef __builtin_ms_va_list ARGS;
#define ARGS_START __builtin_ms_va_start
#define ARGS_END __builtin_ms_va_end
#else
typedef __builtin_va_list ARGS;
#define ARGS_START __builtin_va_start
#define ARGS_END __builtin_va_end
#endif
#define ARG __builtin_va_arg

/* gnu-efi's x86-64 start-up calls efi_main in the System V convention; the firmware calls a
   MinGW image's entry in its own. */
#if defined(GNU_EFI_START)
#define ENTRYAPI
#else
#define ENTRYAPI EFIAPI
#endif

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef struct {
  unsigned long long Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 Crc32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  void *Before[13]; /* RaiseTPL to CheckEvent */
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, EFI_GUID *Protocol, int InterfaceType,
                                               void *Interface);
} EFI_BOOT_SERVICES;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  void *Before[7]; /* the console handles and protocols, RuntimeServices */
  EFI_BOOT_SERVICES *BootServices;
} EFI_SYSTEM_TABLE;

typedef struct {
  void *Revision;
  UINTN(EFIAPI *PrintToBuffer)(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
} PRINT9_PROTOCOL;

static EFI_GUID Print9Guid = {0xF05976EF, 0x83F1, 0x4F3D, {0x86, 0x19, 0xF7, 0x59, 0x5D, 0x41, 0xE5, 0x61}};

typedef struct {
  CHAR16 *Buffer;
  UINTN Room; /* characters that may still be written before the NUL */
  UINTN Length;
} OUTPUT;

static void Put(OUTPUT *Out, CHAR16 Char) {
  if (Out->Length < Out->Room) {
    Out->Buffer[Out->Length] = Char;
  }
  Out->Length++;
}

typedef struct {
  int LeftAlign;
  CHAR16 Pad;
  UINTN Width;
} FIELD;

static void PutField(OUTPUT *Out, const FIELD *Field, const CHAR16 *Text, UINTN Length, CHAR16 Sign) {
  UINTN Used = Length + (Sign ? 1 : 0);
  UINTN Padding = Field->Width > Used ? Field->Width - Used : 0;
  if (Sign && Field->Pad == '0') {
    Put(Out, Sign);
  }
  while (!Field->LeftAlign && Padding) {
    Put(Out, Field->Pad);
    Padding--;
  }
  if (Sign && Field->Pad != '0') {
    Put(Out, Sign);
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Put(Out, Text[Index]);
  }
  while (Padding--) {
    Put(Out, ' ');
  }
}

static void FormatUnsigned(OUTPUT *Out, const FIELD *Field, UINT32 Value, UINT32 Base, CHAR16 Sign) {
  CHAR16 Digits[12];
  UINTN Count = 0;
  do {
    UINT32 Digit = Value % Base;
    Digits[sizeof Digits / sizeof Digits[0] - 1 - Count++] = (CHAR16)(Digit < 10 ? '0' + Digit : 'a' + Digit - 10);
    Value /= Base;
  } while (Value);
  PutField(Out, Field, Digits + sizeof Digits / sizeof Digits[0] - Count, Count, Sign);
}

__attribute__((noinline)) static void FormatDecimal(OUTPUT *Out, const FIELD *Field, int Value) {
#ifdef CRASH_ON
  if (Value == CRASH_ON) {
    __builtin_trap();
  }
#endif
  /* The magnitude of INT_MIN does not fit an int: negate it unsigned. */
  UINT32 Magnitude = Value < 0 ? 0u - (UINT32)Value : (UINT32)Value;
  FormatUnsigned(Out, Field, Magnitude, 10, Value < 0 ? '-' : 0);
}

static UINTN Format(OUTPUT *Out, const CHAR16 *Format, ARGS *Args) {
  while (*Format) {
    if (*Format != '%') {
      Put(Out, *Format++);
      continue;
    }
    Format++;
    FIELD Field = {0, ' ', 0};
    for (;; Format++) {
      if (*Format == '-') {
        Field.LeftAlign = 1;
      } else if (*Format == '0') {
        Field.Pad = '0';
      } else {
        break;
      }
    }
    if (Field.LeftAlign) {
      Field.Pad = ' ';
    }
    while (*Format >= '0' && *Format <= '9') {
      Field.Width = Field.Width * 10 + (UINTN)(*Format++ - '0');
    }
    CHAR16 Char;
    const CHAR16 *Text;
    UINTN Length;
    switch (*Format) {
    case 'd': FormatDecimal(Out, &Field, ARG(*Args, int)); break;
    case 'u': FormatUnsigned(Out, &Field, ARG(*Args, UINT32), 10, 0); break;
    case 'x': FormatUnsigned(Out, &Field, ARG(*Args, UINT32), 16, 0); break;
    case 'c':
      Char = (CHAR16)ARG(*Args, int);
      Field.Pad = ' ';
      PutField(Out, &Field, &Char, 1, 0);
      break;
    case 's':
      Text = ARG(*Args, const CHAR16 *);
      for (Length = 0; Text[Length]; Length++) {
      }
      Field.Pad = ' ';
      PutField(Out, &Field, Text, Length, 0);
      break;
    case '%': Put(Out, '%'); break;
    case 0: return Out->Length; /* a lone '%' at the end */
    default: Put(Out, '%'); Put(Out, *Format); break;
    }
    Format++;
  }
  return Out->Length;
}

static UINTN EFIAPI MyPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *FormatText, ...) {
  if (BufferSize == 0) {
    return 0;
  }
  OUTPUT Out = {Buffer, BufferSize - 1, 0};
  ARGS Args;
  ARGS_START(Args, FormatText);
  Format(&Out, FormatText, &Args);
  ARGS_END(Args);
  UINTN Written = Out.Length < Out.Room ? Out.Length : Out.Room;
  Buffer[Written] = 0;
  return Written;
}

static PRINT9_PROTOCOL MyPrint9 = {0, MyPrintToBuffer};

EFI_STATUS ENTRYAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  EFI_HANDLE Handle = 0;
  return SystemTable->BootServices->InstallProtocolInterface(&Handle, &Print9Guid, 0, &MyPrint9);
}
