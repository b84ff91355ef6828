// UEFI base types and the system tables, as far as this project reaches into them.
// Written by us from UEFI's own definitions. Slots we never call are untyped placeholders:
// they keep the layout right without typing all of it.
#pragma once

// Compiler-provided types only: nothing here may pull in a host library.
using UINT8 = unsigned char;
using UINT16 = unsigned short;
using UINT32 = unsigned int;
using UINT64 = unsigned long long;
using INT32 = int;
using UINTN = __UINTPTR_TYPE__;
using INTN = __INTPTR_TYPE__;
using BOOLEAN = unsigned char;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;
using VA_LIST = __builtin_va_list;

#define VA_START(Marker, Last) __builtin_va_start(Marker, Last)
#define VA_ARG(Marker, Type) __builtin_va_arg(Marker, Type)
#define VA_END(Marker) __builtin_va_end(Marker)

// Each cross target's default calling convention is the one UEFI uses there (cdecl on
// IA32, caller pops, so variadic protocol calls are ordinary variadic calls; the Microsoft
// convention on X64; AAPCS64 on AArch64; AAPCS on ARM, where no call of ours passes a
// floating-point value, so the hard- and soft-float variants agree). The host build calls
// only itself.
#define EFIAPI

using EFI_STATUS = UINTN;
using EFI_HANDLE = VOID *;
using EFI_EVENT = VOID *;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(CHAR16) == 2 && sizeof(EFI_GUID) == 16);
static_assert(sizeof(UINTN) == sizeof(VOID *) && sizeof(EFI_STATUS) == sizeof(VOID *));

inline constexpr UINTN EFI_ERROR_BIT = UINTN(1) << (sizeof(UINTN) * 8 - 1);
constexpr EFI_STATUS EfiErrorCode(UINTN Code) { return EFI_ERROR_BIT | Code; }
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

// EFI_SUCCESS, the EFI_WARN_* warnings and the errors, from the kit's one table of them.
#define EFI_STATUS_CODE(Code, Name, Text) inline constexpr EFI_STATUS EFI_##Name = Code;
#define EFI_ERROR_CODE(Code, Name, Text) inline constexpr EFI_STATUS EFI_##Name = EfiErrorCode(Code);
#include "kit/EfiStatus.def"
#undef EFI_STATUS_CODE
#undef EFI_ERROR_CODE

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
using EFI_TEXT_STRING = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_TEXT_STRING OutputString;
  VOID *TestString;
  VOID *QueryMode;
  VOID *SetMode;
  VOID *SetAttribute;
  VOID *ClearScreen;
  VOID *SetCursorPosition;
  VOID *EnableCursor;
  VOID *Mode;
};

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;

using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                            EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
using EFI_OPEN_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                               UINT32 Attributes);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
using EFI_IMAGE_EXIT = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                            CHAR16 *ExitData);

// Task priority levels: a protocol function returns at the level it was called at.
using EFI_TPL = UINTN;
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;
using EFI_RAISE_TPL = EFI_TPL(EFIAPI *)(EFI_TPL NewTpl);
using EFI_RESTORE_TPL = VOID(EFIAPI *)(EFI_TPL OldTpl);

using EFI_FREE_POOL = EFI_STATUS(EFIAPI *)(VOID *Buffer);
inline constexpr UINT32 EVT_TIMER = 0x80000000;
using EFI_EVENT_NOTIFY = VOID(EFIAPI *)(EFI_EVENT Event, VOID *Context);
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI *)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                              VOID *NotifyContext, EFI_EVENT *Event);
enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
// TriggerTime in units of 100 ns.
using EFI_SET_TIMER = EFI_STATUS(EFIAPI *)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
using EFI_WAIT_FOR_EVENT = EFI_STATUS(EFIAPI *)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI *)(EFI_EVENT Event);
using EFI_STALL = EFI_STATUS(EFIAPI *)(UINTN Microseconds);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
using EFI_LOCATE_HANDLE_BUFFER = EFI_STATUS(EFIAPI *)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                                      VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);

// Starting an image from another one.
enum EFI_MEMORY_TYPE : UINT32 { EfiLoaderData = 2 };
struct EFI_DEVICE_PATH_PROTOCOL;
using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI *)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                              VOID *Interface);
using EFI_IMAGE_LOAD = EFI_STATUS(EFIAPI *)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                            UINTN SourceSize, EFI_HANDLE *ImageHandle);
using EFI_IMAGE_START = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
using EFI_IMAGE_UNLOAD = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle);
using EFI_CALCULATE_CRC32 = EFI_STATUS(EFIAPI *)(VOID *Data, UINTN DataSize, UINT32 *Crc32);

// Full member order through CalculateCrc32; the slots after it are never reached.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  VOID *SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  VOID *CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_IMAGE_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  EFI_STALL Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
};

struct EFI_RUNTIME_SERVICES;

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;
};

// What the firmware knows of a loaded image, on the image's handle.
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  VOID *Unload;
};

// Offsets of the slots we call, per target word size (the firmware is the real check).
#define UEFI_SLOT(Index) (sizeof(EFI_TABLE_HEADER) + (Index) * sizeof(VOID *))
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RaiseTPL) == UEFI_SLOT(0));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RestoreTPL) == UEFI_SLOT(1));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == UEFI_SLOT(6));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == UEFI_SLOT(13));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == UEFI_SLOT(16));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Exit) == UEFI_SLOT(24));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Stall) == UEFI_SLOT(28));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == UEFI_SLOT(32));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == UEFI_SLOT(36));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == UEFI_SLOT(37));
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == sizeof(VOID *));
#if defined(__i386__) || defined(__arm__)
static_assert(sizeof(VOID *) == 4 && sizeof(UINTN) == 4);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
// UEFI aligns a UINT64 to 8 bytes on IA32 too.
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
#elif defined(__x86_64__) || defined(__aarch64__)
static_assert(sizeof(VOID *) == 8 && sizeof(UINTN) == 8);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
#endif
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == UEFI_SLOT(5));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == UEFI_SLOT(15));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == UEFI_SLOT(22));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UnloadImage) == UEFI_SLOT(25));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == UEFI_SLOT(40));
#undef UEFI_SLOT

// Recorded once by the image entry, read by everything after it.
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
