#include "tools/pecheck/PeCheck.h"

#include <algorithm>
#include <cstdio>

namespace pecheck {
namespace {

constexpr std::uint16_t MAGIC_PE32 = 0x10B;
constexpr std::uint16_t MAGIC_PE32_PLUS = 0x20B;

// What differs per machine. ARM's images are 0x1C2, Thumb and ARM code mixed: the value
// UEFI firmware loads. 32-bit code holds absolute addresses, so it always has relocations.
struct MachineRow {
  Machine Target;
  const char* Name;  // as --machine takes it
  const char* Text;  // as messages name it
  std::uint16_t Value;
  std::uint16_t Magic;
  bool NeedsRelocationEntries;
  bool HighLowOnly;  // firmware loaders of this machine may refuse every other relocation type
};
// A new Machine needs a row here: name lookup, expected header values and message texts all come
// from this table.
constexpr MachineRow MACHINES[] = {
    {Machine::Ia32, "ia32", "IA32", 0x14C, MAGIC_PE32, true, false},
    {Machine::X64, "x64", "X64", 0x8664, MAGIC_PE32_PLUS, false, false},
    {Machine::Aarch64, "aarch64", "AArch64", 0xAA64, MAGIC_PE32_PLUS, false, false},
    {Machine::Arm, "arm", "ARM", 0x1C2, MAGIC_PE32, true, true},
};
// What lld-link writes for Thumb-2 images; UEFI firmware refuses it as unsupported.
constexpr std::uint16_t MACHINE_ARMNT = 0x1C4;

constexpr std::uint16_t REL_BASED_ABSOLUTE = 0;
constexpr std::uint16_t REL_BASED_HIGHLOW = 3;
constexpr std::uint16_t REL_BASED_THUMB_MOV32 = 7;

constexpr std::uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
constexpr std::uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr std::uint16_t SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

constexpr std::uint16_t FILE_RELOCS_STRIPPED = 0x0001;
constexpr std::uint16_t DLL_DYNAMIC_BASE = 0x0040;
constexpr std::uint16_t DLL_NX_COMPAT = 0x0100;

constexpr std::uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr std::uint32_t SCN_MEM_WRITE = 0x80000000;

constexpr std::size_t DIRECTORY_IMPORT = 1;
constexpr std::size_t DIRECTORY_BASE_RELOCATION = 5;
constexpr std::size_t DIRECTORY_DELAY_IMPORT = 13;

// The descriptor a loader reads first; one of all zeros ends the list.
constexpr std::uint32_t IMPORT_DESCRIPTOR_SIZE = 20;
constexpr std::uint32_t DELAY_IMPORT_DESCRIPTOR_SIZE = 32;

// An ELF dynamic array carried into the image (an ELF link converted by objcopy): the tags
// that size the relocations a start-up routine applies to the image itself.
constexpr std::uint64_t DT_NULL = 0;
constexpr std::uint64_t DT_RELASZ = 8;
constexpr std::uint64_t DT_RELSZ = 18;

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
    // Subtracts only once Offset is known to be inside the file, so nothing can wrap. In a
    // 100-byte file Has(96, 8) compares 8 with the 4 bytes left and fails; an offset equal to the
    // size passes only with a length of 0.
    return Offset <= File.size() && Length <= File.size() - Offset;
  }
  std::uint16_t U16(std::uint64_t Offset) const {
    return static_cast<std::uint16_t>(File[Offset] | File[Offset + 1] << 8);
  }
  std::uint32_t U32(std::uint64_t Offset) const {
    // Both halves are unsigned before the shift, so a set top bit, as in SCN_MEM_WRITE, stays an
    // ordinary value bit and not a sign.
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
  // The caller must have checked the 8 bytes at Offset. A name that fills all 8 has no terminator,
  // so the count bounds the loop. Escaping also keeps a message on one line: a byte 0x0A in a name
  // comes out as the four characters \x0A.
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

// A name longer than 8 bytes (a GNU linker's ".debug_info") is "/N": N is its offset in the
// COFF string table after the symbols. Shown as found when the table does not hold it.
std::string LongSectionName(const Bytes& File, std::uint64_t Coff, std::string Name) {
  if (Name.size() < 2 || Name[0] != '/' || Name.find_first_not_of("0123456789", 1) != std::string::npos ||
      Name.size() > 8) {
    return Name;
  }
  const std::uint64_t Symbols = File.U32(Coff + 8);
  const std::uint64_t Strings = Symbols + static_cast<std::uint64_t>(File.U32(Coff + 12)) * 18;
  const std::uint64_t Start = Strings + std::stoull(Name.substr(1));
  if (Symbols == 0 || !File.Has(Start, 1)) {
    return Name;
  }
  std::string Long;
  for (std::uint64_t Offset = Start; File.Has(Offset, 1) && File.U8(Offset) != 0 && Long.size() < 64; ++Offset) {
    const std::uint8_t Char = File.U8(Offset);
    if (Char < 0x20 || Char >= 0x7F) {
      return Name;
    }
    Long += static_cast<char>(Char);
  }
  return Long.empty() ? Name : Long;
}

ParseResult Fail(std::string Why) { return {std::nullopt, std::move(Why)}; }

const MachineRow& RowOf(Machine Target) {
  for (const MachineRow& Row : MACHINES) {
    if (Row.Target == Target) {
      return Row;
    }
  }
  // Reached only for a Machine without a row, which would then be judged as IA32; the four current
  // values each have one.
  return MACHINES[0];
}

std::string MachineText(std::uint16_t Value) {
  for (const MachineRow& Row : MACHINES) {
    if (Row.Value == Value) {
      return std::string(Row.Text) + " (" + Hex(Value) + ")";
    }
  }
  // This value has no row in MACHINES because it can't be asked for, so without this case the
  // message would only say "unknown (0x1C4)".
  if (Value == MACHINE_ARMNT) {
    return "ARMNT (0x1C4), the linker's value for Thumb-2 code, which UEFI firmware refuses";
  }
  return "unknown (" + Hex(Value) + ")";
}

// A driver stays resident whether it is a boot service or a runtime one: either serves.
bool SubsystemFits(Subsystem Target, std::uint16_t Value) {
  if (Target == Subsystem::Application) {
    return Value == SUBSYSTEM_EFI_APPLICATION;
  }
  return Value == SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER || Value == SUBSYSTEM_EFI_RUNTIME_DRIVER;
}

std::string SubsystemText(std::uint16_t Value) {
  const char* Name = nullptr;
  switch (Value) {
  case 1: Name = "native"; break;
  case 2: Name = "Windows GUI"; break;
  case 3: Name = "Windows console"; break;
  case SUBSYSTEM_EFI_APPLICATION: Name = "EFI application"; break;
  case SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER: Name = "EFI boot service driver"; break;
  case SUBSYSTEM_EFI_RUNTIME_DRIVER: Name = "EFI runtime driver"; break;
  case 13: Name = "EFI ROM"; break;
  default: Name = "unknown"; break;
  }
  return std::string(Name) + " (" + std::to_string(Value) + ")";
}

std::string ExpectedSubsystemText(Subsystem Target) {
  return Target == Subsystem::Application
             ? SubsystemText(SUBSYSTEM_EFI_APPLICATION)
             : SubsystemText(SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) + " or " + SubsystemText(SUBSYSTEM_EFI_RUNTIME_DRIVER);
}

// Anything but 0x10B reads as PE32+ here, so pass only a magic that ParseImage has accepted or one
// from MACHINES.
std::string FormatText(std::uint16_t Magic) {
  return Magic == MAGIC_PE32 ? "PE32 (magic 0x10B)" : "PE32+ (magic 0x20B)";
}

// A header may declare fewer directories than Index asks for. A missing one reads like a zeroed
// entry, so callers have a single "absent" case to test.
DataDirectory Directory(const Image& Parsed, std::size_t Index) {
  return Index < Parsed.Directories.size() ? Parsed.Directories[Index] : DataDirectory{0, 0};
}

// The section whose file data holds all of [Rva, Rva + Size), if any.
const Section* SectionHolding(const Image& Parsed, std::uint32_t Rva, std::uint32_t Size) {
  for (const Section& Candidate : Parsed.Sections) {
    // A zero VirtualSize means the raw size is the extent; either way only file data counts.
    std::uint64_t Extent = Candidate.VirtualSize != 0 ? Candidate.VirtualSize : Candidate.RawSize;
    // Memory beyond RawSize has no bytes in the file to read: with VirtualSize 0x1000 and RawSize
    // 0x200, only the first 0x200 bytes of the section can hold the range.
    if (Extent > Candidate.RawSize) {
      Extent = Candidate.RawSize;
    }
    const std::uint64_t Start = Candidate.VirtualAddress;
    // The sum is made in 64 bits because both parts come from the file: in 32 bits, 0xFFFFFFF0 +
    // 0x20 would wrap to 0x10 and pass the upper bound. If sections overlap, the first in table
    // order wins.
    if (Rva >= Start && static_cast<std::uint64_t>(Rva) + Size <= Start + Extent) {
      return &Candidate;
    }
  }
  return nullptr;
}

// The file offset of [Rva, Rva + Size) when one section's file data holds it all.
std::optional<std::uint64_t> FileOffset(const Image& Parsed, std::uint32_t Rva, std::uint32_t Size) {
  const Section* Holder = SectionHolding(Parsed, Rva, Size);
  if (Holder == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(Holder->RawOffset) + (Rva - Holder->VirtualAddress);
}

// The bytes of ELF relocations that the image's .dynamic section lists (0 for none): an ELF
// link converted to PE keeps them when its start-up code relocates the image itself.
std::uint64_t SelfAppliedRelocationBytes(const Bytes& File, const Image& Parsed) {
  const auto Dynamic = std::find_if(Parsed.Sections.begin(), Parsed.Sections.end(),
                                    [](const Section& Each) { return Each.Name == ".dynamic"; });
  if (Dynamic == Parsed.Sections.end()) {
    return 0;
  }
  const std::uint64_t Width = Parsed.Magic == MAGIC_PE32 ? 4 : 8;
  const std::uint64_t Extent = std::min(Dynamic->RawSize, Dynamic->VirtualSize != 0 ? Dynamic->VirtualSize : Dynamic->RawSize);
  const auto Word = [&](std::uint64_t Offset) {
    return Width == 4 ? File.U32(Offset) : File.U32(Offset) | static_cast<std::uint64_t>(File.U32(Offset + 4)) << 32;
  };
  std::uint64_t Total = 0;
  for (std::uint64_t Entry = 0; Entry + 2 * Width <= Extent; Entry += 2 * Width) {
    const std::uint64_t Tag = Word(Dynamic->RawOffset + Entry);
    if (Tag == DT_NULL) {
      break;
    }
    if (Tag == DT_RELSZ || Tag == DT_RELASZ) {
      Total += Word(Dynamic->RawOffset + Entry + Width);
    }
  }
  return Total;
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
    // The header is a 4-byte page RVA and a 4-byte block size. Neither may be read before this
    // test, which is why Block() gives offsets only and Declares() comes later.
    if (Remaining < 8) {
      Error = Block() + " has " + std::to_string(Remaining) + " bytes, too few for its 8-byte header";
      return std::nullopt;
    }
    const std::uint32_t BlockSize = File.U32(Offset + 4);
    const auto Declares = [&] {
      return Block() + " for page " + Hex(File.U32(Offset)) + " declares " + std::to_string(BlockSize) + " bytes";
    };
    // This test also keeps the walk moving: a block size of 0 would leave Offset where it is and
    // the loop would never end. A size of exactly 8, a block without entries, is accepted.
    if (BlockSize < 8) {
      Error = Declares() + ", less than its 8-byte header";
      return std::nullopt;
    }
    // Keeps Offset from ever passing End, so Remaining can't wrap below zero on the next turn.
    if (BlockSize > Remaining) {
      Error = Declares() + " where " + std::to_string(Remaining) + " remain in the directory";
      return std::nullopt;
    }
    // An odd size would make the last entry straddle the block's end: with 9 bytes, the entry at
    // offset 8 would take one byte from beyond it.
    if (BlockSize % 2 != 0) {
      Error = Declares() + ", not a whole number of 2-byte entries";
      return std::nullopt;
    }
    // A block of 12 bytes has (12 - 8) / 2 = 2 entries. If they are 0x3010 and 0x0000, the first
    // counts as type 3 and the second is padding, so the block adds 1.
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

// Entries of the types a HIGHLOW-only loader refuses, one violation per type. The blocks
// were walked once already, so their sizes fit the directory.
void CheckHighLowOnly(const Bytes& File, std::uint64_t Start, std::uint32_t Size, std::vector<Violation>& Found) {
  struct Refused {
    std::uint16_t Type;
    std::uint64_t Count;
    std::uint32_t FirstRva;
  };
  // Kept in order of first appearance, which is also the order of the messages. The type has 4
  // bits and two values are skipped, so there are at most 14 elements and a linear search is
  // enough.
  std::vector<Refused> Types;
  // Advances by the block size without testing it, so this must run only after CountRelocations
  // has succeeded on the same range; a size of 0 would loop forever.
  for (std::uint64_t Offset = Start; Offset < Start + Size; Offset += File.U32(Offset + 4)) {
    const std::uint32_t Page = File.U32(Offset);
    for (std::uint64_t Entry = Offset + 8; Entry < Offset + File.U32(Offset + 4); Entry += 2) {
      const std::uint16_t Type = File.U16(Entry) >> 12;
      if (Type == REL_BASED_ABSOLUTE || Type == REL_BASED_HIGHLOW) {
        continue;
      }
      auto Seen = std::find_if(Types.begin(), Types.end(), [&](const Refused& Each) { return Each.Type == Type; });
      if (Seen == Types.end()) {
        // The low 12 bits are the offset within the page: entry 0x7123 in the block for page
        // 0x2000 is type 7 at RVA 0x2123.
        Types.push_back({Type, 1, Page + (File.U16(Entry) & 0xFFF)});
      } else {
        ++Seen->Count;
      }
    }
  }
  for (const Refused& Each : Types) {
    const std::string Where = std::to_string(Each.Count) + (Each.Count == 1 ? " relocation" : " relocations") +
                              " of type " + std::to_string(Each.Type) + " (the first at RVA " + Hex(Each.FirstRva) + ")";
    if (Each.Type == REL_BASED_THUMB_MOV32) {
      Found.push_back({Rule::RelocationTypes, "has " + Where + ", MOV32T (a Thumb MOVW/MOVT address pair): U-Boot's "
                                              "loader refuses it (\"Unknown Relocation\"); compile with -mno-movt "
                                              "for HIGHLOW relocations"});
    } else {
      Found.push_back({Rule::RelocationTypes, "has " + Where + ": HIGHLOW (type 3) is the one ARM relocation "
                                              "every firmware loader applies"});
    }
  }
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
  const MachineRow& Row = RowOf(Expected.TargetMachine);
  const bool NeedsEntries = Row.NeedsRelocationEntries;
  const std::string Missing = "has no base relocations: firmware cannot load it away from its preferred base";
  // An image that relocates itself runs wherever it is loaded: a note, not a warning.
  const auto NoneFound = [&](const std::string& Why) {
    if (const std::uint64_t Bytes = SelfAppliedRelocationBytes(File, Parsed)) {
      Found.push_back({Rule::SelfRelocation, "has no base relocations for the firmware to apply (" + Why +
                                                 "): its start-up code applies its own, the " + std::to_string(Bytes) +
                                                 " bytes of ELF relocations its .dynamic section lists (as gnu-efi's "
                                                 "does), so it runs wherever the firmware loads it"});
    } else {
      Found.push_back({Rule::Relocations, Missing + " (" + Why + ")"});
    }
  };
  const DataDirectory Relocs = Directory(Parsed, DIRECTORY_BASE_RELOCATION);
  if (Relocs.Size == 0) {
    if (NeedsEntries) {
      NoneFound("the base relocation directory is empty");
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
    NoneFound("the directory holds only padding");
  } else if (Row.HighLowOnly) {
    CheckHighLowOnly(File, Offset, Relocs.Size, Found);
  }
}

// True when the directory's first descriptor can be read and is all zeros: the list's end,
// so nothing is imported (a GNU linker writes such a directory into every image).
bool OnlyTerminator(const Bytes& File, const Image& Parsed, DataDirectory Imports, std::uint32_t DescriptorSize) {
  if (Imports.Size < DescriptorSize) {
    return false;
  }
  const std::optional<std::uint64_t> Offset = FileOffset(Parsed, Imports.Rva, DescriptorSize);
  if (!Offset) {
    return false;
  }
  for (std::uint64_t Index = 0; Index < DescriptorSize; ++Index) {
    if (File.U8(*Offset + Index) != 0) {
      return false;
    }
  }
  return true;
}

void CheckImports(const Bytes& File, const Image& Parsed, std::vector<Violation>& Found) {
  const struct {
    std::size_t Index;
    const char* What;
    std::uint32_t DescriptorSize;
  } Kinds[] = {{DIRECTORY_IMPORT, "imports", IMPORT_DESCRIPTOR_SIZE},
               {DIRECTORY_DELAY_IMPORT, "delay-load imports", DELAY_IMPORT_DESCRIPTOR_SIZE}};
  for (const auto& Kind : Kinds) {
    const DataDirectory Imports = Directory(Parsed, Kind.Index);
    if ((Imports.Rva != 0 || Imports.Size != 0) && !OnlyTerminator(File, Parsed, Imports, Kind.DescriptorSize)) {
      Found.push_back({Rule::Imports, std::string("has ") + Kind.What + " (directory at RVA " + Hex(Imports.Rva) +
                                          ", " + std::to_string(Imports.Size) +
                                          " bytes): firmware has no loader for other images' functions"});
    }
  }
}

// Firmware reads the headers into the image's first bytes: a section placed there (the debug
// sections of an ELF link converted with -j '.debug*' land at RVA 0) makes no image at all.
void CheckHeadersKeptApart(const Image& Parsed, std::vector<Violation>& Found) {
  for (const Section& Each : Parsed.Sections) {
    const std::uint32_t Extent = std::max(Each.VirtualSize, Each.RawSize);
    if (Extent != 0 && Each.VirtualAddress < Parsed.SizeOfHeaders) {
      Found.push_back({Rule::HeadersOverlapped,
                       "section " + Each.Name + " (RVA " + Hex(Each.VirtualAddress) + ", " + std::to_string(Extent) +
                           " bytes) lies over the headers, the image's first " + Hex(Parsed.SizeOfHeaders) +
                           " bytes: firmware refuses to load the image (a copy made to keep debug sections is "
                           "one to read symbols from, not to load)"});
      return;
    }
  }
}

}  // namespace

bool IsNote(Rule Broken) { return Broken == Rule::SelfRelocation; }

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
  Parsed.SizeOfHeaders = File.U32(Optional + 60);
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
    Section Entry{LongSectionName(File, Coff, SectionName(File, Header)), File.U32(Header + 8), File.U32(Header + 12),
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

  const MachineRow& Row = RowOf(Expected.TargetMachine);
  if (Parsed.Magic != Row.Magic) {
    Found.push_back({Rule::Format, "optional header is " + FormatText(Parsed.Magic) + ", expected " +
                                       FormatText(Row.Magic) + " for " + MachineText(Row.Value)});
  }
  if (Parsed.Machine != Row.Value) {
    Found.push_back({Rule::Machine, "machine is " + MachineText(Parsed.Machine) + ", expected " +
                                        MachineText(Row.Value)});
  }
  if (!SubsystemFits(Expected.TargetSubsystem, Parsed.Subsystem)) {
    Found.push_back({Rule::Subsystem, "subsystem is " + SubsystemText(Parsed.Subsystem) + ", expected " +
                                          ExpectedSubsystemText(Expected.TargetSubsystem)});
  }
  CheckHeadersKeptApart(Parsed, Found);
  CheckRelocations(Bytes(FileBytes), Parsed, Expected, Found);
  CheckImports(Bytes(FileBytes), Parsed, Found);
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
  // The match is exact and case-sensitive: "x64" is found, "X64" is not.
  for (const MachineRow& Row : MACHINES) {
    if (Name == Row.Name) {
      return Row.Target;
    }
  }
  return std::nullopt;
}

std::optional<Subsystem> SubsystemFromName(std::string_view Name) {
  if (Name == "application") return Subsystem::Application;
  if (Name == "driver") return Subsystem::Driver;
  return std::nullopt;
}

std::string Describe(const Expectation& Expected, std::span<const std::uint8_t> File) {
  const MachineRow& Row = RowOf(Expected.TargetMachine);
  const char* Format = Row.Magic == MAGIC_PE32 ? "PE32" : "PE32+";
  const char* Kind = "EFI application";
  if (Expected.TargetSubsystem == Subsystem::Driver) {
    const ParseResult Result = ParseImage(File);
    const bool Runtime = Result.Parsed && Result.Parsed->Subsystem == SUBSYSTEM_EFI_RUNTIME_DRIVER;
    Kind = Runtime ? "EFI runtime driver" : "EFI boot service driver";
  }
  return std::string(Format) + " " + Row.Text + " " + Kind;
}

}  // namespace pecheck
