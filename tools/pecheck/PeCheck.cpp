#include "tools/pecheck/PeCheck.h"

#include <cstdio>

namespace pecheck {
namespace {

constexpr std::uint16_t MAGIC_PE32 = 0x10B;
constexpr std::uint16_t MAGIC_PE32_PLUS = 0x20B;

constexpr std::uint16_t MACHINE_I386 = 0x14C;
constexpr std::uint16_t MACHINE_X64 = 0x8664;
constexpr std::uint16_t MACHINE_ARM64 = 0xAA64;

constexpr std::uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
constexpr std::uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;

constexpr std::uint16_t FILE_RELOCS_STRIPPED = 0x0001;
constexpr std::uint16_t DLL_DYNAMIC_BASE = 0x0040;
constexpr std::uint16_t DLL_NX_COMPAT = 0x0100;

constexpr std::uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr std::uint32_t SCN_MEM_WRITE = 0x80000000;

constexpr std::size_t DIRECTORY_IMPORT = 1;
constexpr std::size_t DIRECTORY_BASE_RELOCATION = 5;
constexpr std::size_t DIRECTORY_DELAY_IMPORT = 13;

constexpr std::uint32_t REQUIRED_SECTION_ALIGNMENT = 4096;

constexpr std::uint64_t DOS_HEADER_SIZE = 64;
constexpr std::uint64_t COFF_HEADER_SIZE = 20;
constexpr std::uint64_t SECTION_HEADER_SIZE = 40;

// Little-endian reads at offsets the caller has already checked with Has().
class Bytes {
public:
  explicit Bytes(std::span<const std::uint8_t> File) : File(File) {}

  // Offsets come from the file itself, so both the sum and the size may be anything.
  bool Has(std::uint64_t Offset, std::uint64_t Length) const {
    return Offset <= File.size() && Length <= File.size() - Offset;
  }
  std::uint16_t U16(std::uint64_t Offset) const {
    return static_cast<std::uint16_t>(File[Offset] | File[Offset + 1] << 8);
  }
  std::uint32_t U32(std::uint64_t Offset) const {
    return static_cast<std::uint32_t>(U16(Offset)) | static_cast<std::uint32_t>(U16(Offset + 2)) << 16;
  }
  std::uint8_t U8(std::uint64_t Offset) const { return File[Offset]; }
  std::uint64_t Size() const { return File.size(); }

private:
  std::span<const std::uint8_t> File;
};

std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Section names are 8 bytes, NUL-padded; anything unprintable is shown escaped.
std::string SectionName(const Bytes& File, std::uint64_t Offset) {
  std::string Name;
  for (std::uint64_t Index = 0; Index < 8; ++Index) {
    const std::uint8_t Char = File.U8(Offset + Index);
    if (Char == 0) {
      break;
    }
    if (Char >= 0x20 && Char < 0x7F) {
      Name += static_cast<char>(Char);
    } else {
      char Escaped[8];
      std::snprintf(Escaped, sizeof Escaped, "\\x%02X", Char);
      Name += Escaped;
    }
  }
  return Name.empty() ? "(unnamed)" : Name;
}

ParseResult Fail(std::string Why) { return {std::nullopt, std::move(Why)}; }

std::uint16_t MachineValue(Machine Target) {
  switch (Target) {
  case Machine::Ia32: return MACHINE_I386;
  case Machine::X64: return MACHINE_X64;
  case Machine::Aarch64: return MACHINE_ARM64;
  }
  return 0;
}

std::string MachineText(std::uint16_t Value) {
  switch (Value) {
  case MACHINE_I386: return "IA32 (0x14C)";
  case MACHINE_X64: return "X64 (0x8664)";
  case MACHINE_ARM64: return "AArch64 (0xAA64)";
  default: return "unknown (" + Hex(Value) + ")";
  }
}

std::uint16_t SubsystemValue(Subsystem Target) {
  return Target == Subsystem::Application ? SUBSYSTEM_EFI_APPLICATION : SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
}

std::string SubsystemText(std::uint16_t Value) {
  const char* Name = nullptr;
  switch (Value) {
  case 1: Name = "native"; break;
  case 2: Name = "Windows GUI"; break;
  case 3: Name = "Windows console"; break;
  case SUBSYSTEM_EFI_APPLICATION: Name = "EFI application"; break;
  case SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER: Name = "EFI boot service driver"; break;
  case 12: Name = "EFI runtime driver"; break;
  case 13: Name = "EFI ROM"; break;
  default: Name = "unknown"; break;
  }
  return std::string(Name) + " (" + std::to_string(Value) + ")";
}

std::string FormatText(std::uint16_t Magic) {
  return Magic == MAGIC_PE32 ? "PE32 (magic 0x10B)" : "PE32+ (magic 0x20B)";
}

DataDirectory Directory(const Image& Parsed, std::size_t Index) {
  return Index < Parsed.Directories.size() ? Parsed.Directories[Index] : DataDirectory{0, 0};
}

// The section whose file data holds all of [Rva, Rva + Size), if any.
const Section* SectionHolding(const Image& Parsed, std::uint32_t Rva, std::uint32_t Size) {
  for (const Section& Candidate : Parsed.Sections) {
    // A zero VirtualSize means the raw size is the extent; either way only file data counts.
    std::uint64_t Extent = Candidate.VirtualSize != 0 ? Candidate.VirtualSize : Candidate.RawSize;
    if (Extent > Candidate.RawSize) {
      Extent = Candidate.RawSize;
    }
    const std::uint64_t Start = Candidate.VirtualAddress;
    if (Rva >= Start && static_cast<std::uint64_t>(Rva) + Size <= Start + Extent) {
      return &Candidate;
    }
  }
  return nullptr;
}

// Walks the relocation blocks (their bounds were checked against the file when the
// section was parsed). Returns the entries that relocate something, padding excluded, or
// why a block does not fit the directory: a loader walking it would run off its end.
std::optional<std::uint64_t> CountRelocations(const Bytes& File, std::uint64_t Start, std::uint32_t Size,
                                              std::string& Error) {
  std::uint64_t Entries = 0;
  const std::uint64_t End = Start + Size;
  for (std::uint64_t Offset = Start; Offset < End;) {
    const std::uint64_t Remaining = End - Offset;
    const auto Block = [&] {
      return "the block at directory offset " + Hex(Offset - Start) + " (file offset " + Hex(Offset) + ")";
    };
    if (Remaining < 8) {
      Error = Block() + " has " + std::to_string(Remaining) + " bytes, too few for its 8-byte header";
      return std::nullopt;
    }
    const std::uint32_t BlockSize = File.U32(Offset + 4);
    const auto Declares = [&] {
      return Block() + " for page " + Hex(File.U32(Offset)) + " declares " + std::to_string(BlockSize) + " bytes";
    };
    if (BlockSize < 8) {
      Error = Declares() + ", less than its 8-byte header";
      return std::nullopt;
    }
    if (BlockSize > Remaining) {
      Error = Declares() + " where " + std::to_string(Remaining) + " remain in the directory";
      return std::nullopt;
    }
    if (BlockSize % 2 != 0) {
      Error = Declares() + ", not a whole number of 2-byte entries";
      return std::nullopt;
    }
    for (std::uint64_t Entry = Offset + 8; Entry < Offset + BlockSize; Entry += 2) {
      // The top 4 bits are the type; IMAGE_REL_BASED_ABSOLUTE (0) only pads a block.
      if ((File.U16(Entry) >> 12) != 0) {
        ++Entries;
      }
    }
    Offset += BlockSize;
  }
  return Entries;
}

void CheckRelocations(const Bytes& File, const Image& Parsed, const Expectation& Expected,
                      std::vector<Violation>& Found) {
  if (Parsed.FileCharacteristics & FILE_RELOCS_STRIPPED) {
    Found.push_back({Rule::RelocsStripped, "is marked IMAGE_FILE_RELOCS_STRIPPED: firmware will not load it "
                                           "anywhere but its preferred base"});
  }
  if (!(Parsed.DllCharacteristics & DLL_DYNAMIC_BASE)) {
    Found.push_back({Rule::DynamicBase, "DYNAMIC_BASE is clear in DllCharacteristics: the image does not "
                                        "declare itself relocatable"});
  }

  // X64 and AArch64 code is PC-relative: an image there may have nothing to relocate.
  const bool NeedsEntries = Expected.TargetMachine == Machine::Ia32;
  const std::string Missing = "has no base relocations: firmware cannot load it away from its preferred base";
  const DataDirectory Relocs = Directory(Parsed, DIRECTORY_BASE_RELOCATION);
  if (Relocs.Size == 0) {
    if (NeedsEntries) {
      Found.push_back({Rule::Relocations, Missing + " (the base relocation directory is empty)"});
    }
    return;
  }
  // A directory that is there but cannot be walked fails every load, not only a strict one.
  const std::string Where = "base relocation directory (RVA " + Hex(Relocs.Rva) + ", " +
                            std::to_string(Relocs.Size) + " bytes)";
  const Section* Holder = SectionHolding(Parsed, Relocs.Rva, Relocs.Size);
  if (Holder == nullptr) {
    Found.push_back({Rule::BrokenRelocations, Where + " lies outside the file data of every section: "
                                                      "firmware refuses to load the image"});
    return;
  }
  std::string Error;
  const std::uint64_t Offset = static_cast<std::uint64_t>(Holder->RawOffset) + (Relocs.Rva - Holder->VirtualAddress);
  const std::optional<std::uint64_t> Entries = CountRelocations(File, Offset, Relocs.Size, Error);
  if (!Entries) {
    Found.push_back({Rule::BrokenRelocations, Where + " is broken: " + Error + "; firmware refuses to load the image"});
  } else if (*Entries == 0 && NeedsEntries) {
    Found.push_back({Rule::Relocations, Missing + " (the directory holds only padding)"});
  }
}

void CheckImports(const Image& Parsed, std::vector<Violation>& Found) {
  const struct {
    std::size_t Index;
    const char* What;
  } Kinds[] = {{DIRECTORY_IMPORT, "imports"}, {DIRECTORY_DELAY_IMPORT, "delay-load imports"}};
  for (const auto& Kind : Kinds) {
    const DataDirectory Imports = Directory(Parsed, Kind.Index);
    if (Imports.Rva != 0 || Imports.Size != 0) {
      Found.push_back({Rule::Imports, std::string("has ") + Kind.What + " (directory at RVA " + Hex(Imports.Rva) +
                                          ", " + std::to_string(Imports.Size) +
                                          " bytes): firmware has no loader for other images' functions"});
    }
  }
}

}  // namespace

ParseResult ParseImage(std::span<const std::uint8_t> FileBytes) {
  const Bytes File(FileBytes);
  const std::string Size = std::to_string(File.Size()) + " bytes";
  if (!File.Has(0, DOS_HEADER_SIZE)) {
    return Fail("the file is " + Size + ", too short for a DOS header (64 bytes)");
  }
  if (File.U8(0) != 'M' || File.U8(1) != 'Z') {
    return Fail("no MZ signature at the start of the file");
  }
  const std::uint64_t PeOffset = File.U32(0x3C);
  if (!File.Has(PeOffset, 4 + COFF_HEADER_SIZE)) {
    return Fail("the PE header offset " + Hex(PeOffset) + " from the DOS header leaves no room for a PE header "
                "in the file (" + Size + ")");
  }
  if (File.U32(PeOffset) != 0x00004550) {
    return Fail("no PE signature at offset " + Hex(PeOffset));
  }

  Image Parsed{};
  const std::uint64_t Coff = PeOffset + 4;
  Parsed.Machine = File.U16(Coff);
  const std::uint16_t SectionCount = File.U16(Coff + 2);
  const std::uint16_t OptionalSize = File.U16(Coff + 16);
  Parsed.FileCharacteristics = File.U16(Coff + 18);

  const std::uint64_t Optional = Coff + COFF_HEADER_SIZE;
  if (!File.Has(Optional, OptionalSize)) {
    return Fail("the optional header (" + std::to_string(OptionalSize) + " bytes at " + Hex(Optional) +
                ") runs past the end of the file (" + Size + ")");
  }
  if (OptionalSize < 2) {
    return Fail("the optional header is " + std::to_string(OptionalSize) + " bytes, too short for its magic");
  }
  Parsed.Magic = File.U16(Optional);
  if (Parsed.Magic != MAGIC_PE32 && Parsed.Magic != MAGIC_PE32_PLUS) {
    return Fail("optional header magic " + Hex(Parsed.Magic) + " is neither PE32 (0x10B) nor PE32+ (0x20B)");
  }
  // The fields before the data directories; PE32+ widens ImageBase and the stack and heap sizes.
  const std::uint64_t FixedSize = Parsed.Magic == MAGIC_PE32 ? 96 : 112;
  if (OptionalSize < FixedSize) {
    return Fail("the optional header is " + std::to_string(OptionalSize) + " bytes, too short for " +
                FormatText(Parsed.Magic) + " (" + std::to_string(FixedSize) + " bytes before its directories)");
  }
  Parsed.SectionAlignment = File.U32(Optional + 32);
  Parsed.Subsystem = File.U16(Optional + 68);
  Parsed.DllCharacteristics = File.U16(Optional + 70);
  const std::uint64_t DirectoryCount = File.U32(Optional + FixedSize - 4);
  if (DirectoryCount * 8 > OptionalSize - FixedSize) {
    return Fail("the optional header declares " + std::to_string(DirectoryCount) + " data directories but has room "
                "for " + std::to_string((OptionalSize - FixedSize) / 8));
  }
  for (std::uint64_t Index = 0; Index < DirectoryCount; ++Index) {
    const std::uint64_t Entry = Optional + FixedSize + Index * 8;
    Parsed.Directories.push_back({File.U32(Entry), File.U32(Entry + 4)});
  }

  const std::uint64_t Table = Optional + OptionalSize;
  if (!File.Has(Table, SectionCount * SECTION_HEADER_SIZE)) {
    return Fail("the section table (" + std::to_string(SectionCount) + " sections at " + Hex(Table) +
                ") runs past the end of the file (" + Size + ")");
  }
  for (std::uint64_t Index = 0; Index < SectionCount; ++Index) {
    const std::uint64_t Header = Table + Index * SECTION_HEADER_SIZE;
    Section Entry{SectionName(File, Header), File.U32(Header + 8),  File.U32(Header + 12),
                  File.U32(Header + 16),     File.U32(Header + 20), File.U32(Header + 36)};
    if (Entry.RawSize != 0 && !File.Has(Entry.RawOffset, Entry.RawSize)) {
      return Fail("section " + Entry.Name + "'s data (" + std::to_string(Entry.RawSize) + " bytes at " +
                  Hex(Entry.RawOffset) + ") runs past the end of the file (" + Size + ")");
    }
    Parsed.Sections.push_back(std::move(Entry));
  }
  return {std::move(Parsed), {}};
}

std::vector<Violation> CheckImage(std::span<const std::uint8_t> FileBytes, const Expectation& Expected) {
  ParseResult Result = ParseImage(FileBytes);
  if (!Result.Parsed) {
    return {{Rule::Malformed, "not a PE image: " + Result.Error}};
  }
  const Image& Parsed = *Result.Parsed;
  std::vector<Violation> Found;

  const std::uint16_t WantMagic = Expected.TargetMachine == Machine::Ia32 ? MAGIC_PE32 : MAGIC_PE32_PLUS;
  if (Parsed.Magic != WantMagic) {
    Found.push_back({Rule::Format, "optional header is " + FormatText(Parsed.Magic) + ", expected " +
                                       FormatText(WantMagic) + " for " +
                                       MachineText(MachineValue(Expected.TargetMachine))});
  }
  if (Parsed.Machine != MachineValue(Expected.TargetMachine)) {
    Found.push_back({Rule::Machine, "machine is " + MachineText(Parsed.Machine) + ", expected " +
                                        MachineText(MachineValue(Expected.TargetMachine))});
  }
  if (Parsed.Subsystem != SubsystemValue(Expected.TargetSubsystem)) {
    Found.push_back({Rule::Subsystem, "subsystem is " + SubsystemText(Parsed.Subsystem) + ", expected " +
                                          SubsystemText(SubsystemValue(Expected.TargetSubsystem))});
  }
  CheckRelocations(Bytes(FileBytes), Parsed, Expected, Found);
  CheckImports(Parsed, Found);
  if (Parsed.SectionAlignment != REQUIRED_SECTION_ALIGNMENT) {
    Found.push_back({Rule::SectionAlignment, "section alignment is " + std::to_string(Parsed.SectionAlignment) +
                                                 " bytes, expected 4096: firmware sets memory permissions per "
                                                 "4 KiB page"});
  }
  for (const Section& Each : Parsed.Sections) {
    if ((Each.Characteristics & SCN_MEM_WRITE) && (Each.Characteristics & SCN_MEM_EXECUTE)) {
      Found.push_back({Rule::WritableCode, "section " + Each.Name + " is both writable and executable"});
    }
  }
  if (!(Parsed.DllCharacteristics & DLL_NX_COMPAT)) {
    Found.push_back({Rule::NxCompat, "NX_COMPAT is clear in DllCharacteristics: the image does not declare that "
                                     "its data may be mapped non-executable"});
  }
  return Found;
}

std::optional<Machine> MachineFromName(std::string_view Name) {
  if (Name == "ia32") return Machine::Ia32;
  if (Name == "x64") return Machine::X64;
  if (Name == "aarch64") return Machine::Aarch64;
  return std::nullopt;
}

std::optional<Subsystem> SubsystemFromName(std::string_view Name) {
  if (Name == "application") return Subsystem::Application;
  if (Name == "driver") return Subsystem::Driver;
  return std::nullopt;
}

std::string Describe(const Expectation& Expected) {
  const char* Format = Expected.TargetMachine == Machine::Ia32 ? "PE32" : "PE32+";
  const char* Arch = Expected.TargetMachine == Machine::Ia32  ? "IA32"
                     : Expected.TargetMachine == Machine::X64 ? "X64"
                                                              : "AArch64";
  const char* Kind =
      Expected.TargetSubsystem == Subsystem::Application ? "EFI application" : "EFI boot service driver";
  return std::string(Format) + " " + Arch + " " + Kind;
}

}  // namespace pecheck
