// The checker rejects each kind of bad image: the real probe image, mutated in memory one
// fault at a time, must give exactly the violation that fault introduces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>

#include "tests/pe/ImageBytes.h"
#include "tools/pecheck/PeCheck.h"

namespace pecheck {

static const char* RuleName(Rule Broken) {
  switch (Broken) {
  case Rule::Malformed: return "Malformed";
  case Rule::Format: return "Format";
  case Rule::Machine: return "Machine";
  case Rule::Subsystem: return "Subsystem";
  case Rule::Relocations: return "Relocations";
  case Rule::SelfRelocation: return "SelfRelocation";
  case Rule::BrokenRelocations: return "BrokenRelocations";
  case Rule::RelocationTypes: return "RelocationTypes";
  case Rule::RelocsStripped: return "RelocsStripped";
  case Rule::DynamicBase: return "DynamicBase";
  case Rule::Imports: return "Imports";
  case Rule::SectionAlignment: return "SectionAlignment";
  case Rule::WritableCode: return "WritableCode";
  case Rule::NxCompat: return "NxCompat";
  case Rule::HeadersOverlapped: return "HeadersOverlapped";
  }
  return "?";
}

// Failures show rule names, not enum bytes.
static void PrintTo(Rule Broken, std::ostream* Out) { *Out << RuleName(Broken); }

namespace test {
namespace {

constexpr Expectation Ia32Application{Machine::Ia32, Subsystem::Application};
constexpr Expectation Ia32Driver{Machine::Ia32, Subsystem::Driver};
constexpr Expectation X64Application{Machine::X64, Subsystem::Application};
constexpr Expectation X64Driver{Machine::X64, Subsystem::Driver};
constexpr Expectation Aarch64Driver{Machine::Aarch64, Subsystem::Driver};
constexpr Expectation ArmApplication{Machine::Arm, Subsystem::Application};

constexpr std::uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr std::uint32_t SCN_MEM_WRITE = 0x80000000;

const Bytes& Probe() {
  static const Bytes Contents = ReadFileBytes(ProbeImagePath());
  return Contents;
}

std::string Describe(const std::vector<Violation>& Found) {
  std::string Text;
  for (const Violation& Each : Found) {
    Text += std::string("\n  ") + RuleName(Each.Broken) + ": " + Each.Message;
  }
  return Found.empty() ? " none" : Text;
}

struct Case {
  const char* Name;
  std::function<void(Bytes&, const Layout&)> Mutate;
  std::vector<Rule> Expected;
  std::string MessagePart;  // found in one of the violations
  Expectation Checked = Ia32Application;
};

std::string CaseName(const testing::TestParamInfo<Case>& Info) { return Info.param.Name; }

// Test listings and failures name the row, not its bytes.
void PrintTo(const Case& Row, std::ostream* Out) { *Out << Row.Name; }

// The fuzz run seeds its corpus with every mutated image: given a folder, each row writes
// its file there.
void KeepForFuzzing(const Bytes& File, const Case& Row) {
  if (const char* Folder = std::getenv("PECHECK_MUTATIONS_DIR")) {
    WriteFileBytes(std::string(Folder) + "/" + Row.Name + ".efi", File);
  }
}

void ExpectExactly(const Bytes& File, const Case& Row) {
  KeepForFuzzing(File, Row);
  const std::vector<Violation> Found = CheckImage(File, Row.Checked);
  std::vector<Rule> Broken;
  for (const Violation& Each : Found) {
    Broken.push_back(Each.Broken);
  }
  std::vector<Rule> Expected = Row.Expected;
  std::sort(Broken.begin(), Broken.end());
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Broken, Expected) << "violations found:" << Describe(Found);
  if (!Row.MessagePart.empty()) {
    EXPECT_TRUE(std::any_of(Found.begin(), Found.end(),
                            [&](const Violation& Each) { return Each.Message.find(Row.MessagePart) != std::string::npos; }))
        << "no violation says \"" << Row.MessagePart << "\"; found:" << Describe(Found);
  }
}

void SetDirectory(Bytes& File, const Layout& At, std::size_t Index, std::uint32_t Rva, std::uint32_t Size) {
  Put(File, At.Directory(Index), 4, Rva);
  Put(File, At.Directory(Index) + 4, 4, Size);
}

void OrFlags(Bytes& File, std::size_t Offset, int Width, std::uint32_t Flags) {
  Put(File, Offset, Width, Get(File, Offset, Width) | Flags);
}

void ClearFlags(Bytes& File, std::size_t Offset, int Width, std::uint32_t Flags) {
  Put(File, Offset, Width, Get(File, Offset, Width) & ~Flags);
}

std::size_t RelocData(const Bytes& File, const Layout& At) { return Get(File, At.Section(File, ".reloc") + 20, 4); }

// The IA32 probe is, by its headers, an ARM image once its machine says so: PE32, and
// relocations that are all HIGHLOW.
void MakeArm(Bytes& File, const Layout& At) { Put(File, At.Coff, 2, 0x1C2); }

// An ELF link converted to PE, as gnu-efi's build makes one: .data renamed .dynamic, its
// array listing RelocationBytes of ELF relocations, and a relocation directory of padding.
void MakeSelfRelocating(Bytes& File, const Layout& At, std::uint32_t RelocationBytes) {
  const std::size_t Header = At.Section(File, ".data");
  std::memcpy(&File[Header], ".dynamic", 8);
  const std::size_t Array = Get(File, Header + 20, 4);
  Put(File, Array, 4, RelocationBytes == 0 ? 0 : 18);  // DT_RELSZ, or DT_NULL
  Put(File, Array + 4, 4, RelocationBytes);
  Put(File, Array + 8, 4, 0);
  Put(File, RelocData(File, At) + 4, 4, 8);
  Put(File, At.Directory(5) + 4, 4, 8);
}

// The first relocation entry's type becomes Type, its offset kept.
void SetFirstRelocationType(Bytes& File, const Layout& At, std::uint32_t Type) {
  const std::size_t Entry = RelocData(File, At) + 8;
  Put(File, Entry, 2, Type << 12 | (Get(File, Entry, 2) & 0xFFF));
}

#define ASSERT_PROBE_READ() \
  ASSERT_GT(Probe().size(), 0u) << "cannot read " << ProbeImagePath() << " (build the efi-ia32 target first)"

class ProbeImage : public testing::TestWithParam<Case> {
protected:
  void SetUp() override { ASSERT_PROBE_READ(); }
};

TEST_P(ProbeImage, Breaks) {
  Bytes File = Probe();
  GetParam().Mutate(File, Layout(File));
  ExpectExactly(File, GetParam());
}

const Case ProbeCases[] = {
    {"Unmutated", [](Bytes&, const Layout&) {}, {}, ""},
    {"TextWritable", [](Bytes& F, const Layout& L) { OrFlags(F, L.Section(F, ".text") + 36, 4, SCN_MEM_WRITE); },
     {Rule::WritableCode}, "section .text is both writable and executable"},
    {"DataExecutable", [](Bytes& F, const Layout& L) { OrFlags(F, L.Section(F, ".data") + 36, 4, SCN_MEM_EXECUTE); },
     {Rule::WritableCode}, "section .data is both writable and executable"},
    {"NxCompatClear", [](Bytes& F, const Layout& L) { ClearFlags(F, L.Optional + 70, 2, 0x100); },
     {Rule::NxCompat}, "NX_COMPAT"},
    {"RelocationDirectoryCleared", [](Bytes& F, const Layout& L) { SetDirectory(F, L, 5, 0, 0); },
     {Rule::Relocations}, "has no base relocations"},
    // Directories past NumberOfRvaAndSizes do not exist, whatever bytes follow.
    {"DirectoryCountEndsBeforeRelocations", [](Bytes& F, const Layout& L) { Put(F, L.Optional + 92, 4, 5); },
     {Rule::Relocations}, "has no base relocations"},
    {"RelocsStrippedSet", [](Bytes& F, const Layout& L) { OrFlags(F, L.Coff + 18, 2, 0x0001); },
     {Rule::RelocsStripped}, "IMAGE_FILE_RELOCS_STRIPPED"},
    {"DynamicBaseClear", [](Bytes& F, const Layout& L) { ClearFlags(F, L.Optional + 70, 2, 0x40); },
     {Rule::DynamicBase}, "DYNAMIC_BASE"},
    // A directory that is there but cannot be walked: firmware refuses the image outright.
    {"RelocationDirectoryOutsideSections", [](Bytes& F, const Layout& L) { Put(F, L.Directory(5), 4, 0x9000); },
     {Rule::BrokenRelocations}, "outside the file data of every section"},
    {"RelocationDirectoryPastSectionData",
     [](Bytes& F, const Layout& L) { Put(F, L.Directory(5) + 4, 4, Get(F, L.Section(F, ".reloc") + 16, 4) + 4); },
     {Rule::BrokenRelocations}, "outside the file data of every section"},
    // A loader that trusts a zero block size never gets out of its loop.
    {"RelocationBlockSizeZero", [](Bytes& F, const Layout& L) { Put(F, RelocData(F, L) + 4, 4, 0); },
     {Rule::BrokenRelocations}, "declares 0 bytes, less than its 8-byte header"},
    // One that counts its entries as (size - 8) / 2 gets a negative count, and one that
    // steps by the size lands inside the header it just read.
    {"RelocationBlockSizeFour", [](Bytes& F, const Layout& L) { Put(F, RelocData(F, L) + 4, 4, 4); },
     {Rule::BrokenRelocations}, "declares 4 bytes, less than its 8-byte header"},
    {"RelocationBlockPastDirectory",
     [](Bytes& F, const Layout& L) { Put(F, RelocData(F, L) + 4, 4, Get(F, L.Directory(5) + 4, 4) + 8); },
     {Rule::BrokenRelocations}, "remain in the directory"},
    {"RelocationBlockSizeOdd",
     [](Bytes& F, const Layout& L) { Put(F, RelocData(F, L) + 4, 4, Get(F, RelocData(F, L) + 4, 4) - 1); },
     {Rule::BrokenRelocations}, "not a whole number of 2-byte entries"},
    // Four more bytes of the section's zero padding: too few for another block.
    {"RelocationDirectoryEndsInsideBlockHeader",
     [](Bytes& F, const Layout& L) {
       Put(F, L.Directory(5) + 4, 4, Get(F, L.Directory(5) + 4, 4) + 4);
       Put(F, L.Section(F, ".reloc") + 8, 4, Get(F, L.Section(F, ".reloc") + 8, 4) + 4);
     },
     {Rule::BrokenRelocations}, "has 4 bytes, too few for its 8-byte header"},
    {"RelocationsOnlyPadding",
     [](Bytes& F, const Layout& L) {
       Put(F, RelocData(F, L) + 4, 4, 8);
       Put(F, L.Directory(5) + 4, 4, 8);
     },
     {Rule::Relocations}, "only padding"},
    // Relocations the image's own start-up applies: true of it, and no rule broken.
    {"SelfRelocating", [](Bytes& F, const Layout& L) { MakeSelfRelocating(F, L, 16); }, {Rule::SelfRelocation},
     "its start-up code applies its own, the 16 bytes of ELF relocations its .dynamic section lists"},
    {"DynamicArrayWithoutRelocations", [](Bytes& F, const Layout& L) { MakeSelfRelocating(F, L, 0); },
     {Rule::Relocations}, "has no base relocations: firmware cannot load it away"},
    // The debug sections of an ELF link converted with them land at RVA 0.
    {"SectionOverHeaders", [](Bytes& F, const Layout& L) { Put(F, L.Section(F, ".data") + 12, 4, 0); },
     {Rule::HeadersOverlapped}, "section .data (RVA 0x0, "},
    {"ImportDirectory", [](Bytes& F, const Layout& L) { SetDirectory(F, L, 1, 0x2000, 20); }, {Rule::Imports},
     "has imports"},
    {"DelayImportDirectory", [](Bytes& F, const Layout& L) { SetDirectory(F, L, 13, 0x2000, 32); }, {Rule::Imports},
     "delay-load imports"},
    {"MachineX64", [](Bytes& F, const Layout& L) { Put(F, L.Coff, 2, 0x8664); }, {Rule::Machine},
     "machine is X64 (0x8664), expected IA32 (0x14C)"},
    {"MachineUnknown", [](Bytes& F, const Layout& L) { Put(F, L.Coff, 2, 0x1234); }, {Rule::Machine},
     "machine is unknown (0x1234)"},
    {"SubsystemDriver", [](Bytes& F, const Layout& L) { Put(F, L.Optional + 68, 2, 11); }, {Rule::Subsystem},
     "subsystem is EFI boot service driver (11), expected EFI application (10)"},
    {"RuntimeDriver", [](Bytes& F, const Layout& L) { Put(F, L.Optional + 68, 2, 12); }, {}, "", Ia32Driver},
    {"RuntimeDriverAsApplication", [](Bytes& F, const Layout& L) { Put(F, L.Optional + 68, 2, 12); },
     {Rule::Subsystem}, "subsystem is EFI runtime driver (12), expected EFI application (10)"},
    {"RomAsDriver", [](Bytes& F, const Layout& L) { Put(F, L.Optional + 68, 2, 13); }, {Rule::Subsystem},
     "subsystem is EFI ROM (13), expected EFI boot service driver (11) or EFI runtime driver (12)", Ia32Driver},
    {"SectionAlignment512", [](Bytes& F, const Layout& L) { Put(F, L.Optional + 32, 4, 512); },
     {Rule::SectionAlignment}, "section alignment is 512 bytes"},
    // The unmutated image, checked as what it is not.
    {"CheckedAsDriver", [](Bytes&, const Layout&) {}, {Rule::Subsystem},
     "subsystem is EFI application (10), expected EFI boot service driver (11) or EFI runtime driver (12)",
     Ia32Driver},
    {"CheckedAsX64", [](Bytes&, const Layout&) {}, {Rule::Format, Rule::Machine},
     "optional header is PE32 (magic 0x10B), expected PE32+ (magic 0x20B)", X64Application},
    {"CheckedAsArm", [](Bytes&, const Layout&) {}, {Rule::Machine}, "machine is IA32 (0x14C), expected ARM (0x1C2)",
     ArmApplication},

    // ARM: machine 0x1C2, and HIGHLOW relocations alone.
    {"Arm", MakeArm, {}, "", ArmApplication},
    {"ArmAsLinked", [](Bytes& F, const Layout& L) { Put(F, L.Coff, 2, 0x1C4); }, {Rule::Machine},
     "machine is ARMNT (0x1C4), the linker's value for Thumb-2 code, which UEFI firmware refuses, expected ARM "
     "(0x1C2)",
     ArmApplication},
    {"ArmMov32tRelocation",
     [](Bytes& F, const Layout& L) {
       MakeArm(F, L);
       SetFirstRelocationType(F, L, 7);
     },
     {Rule::RelocationTypes}, "1 relocation of type 7 (the first at RVA 0x", ArmApplication},
    {"ArmDir64Relocations",
     [](Bytes& F, const Layout& L) {
       MakeArm(F, L);
       SetFirstRelocationType(F, L, 10);
       Put(F, RelocData(F, L) + 10, 2, 10 << 12 | (Get(F, RelocData(F, L) + 10, 2) & 0xFFF));
     },
     {Rule::RelocationTypes}, "has 2 relocations of type 10 (the first at RVA 0x", ArmApplication},
    {"ArmWithoutRelocations",
     [](Bytes& F, const Layout& L) {
       MakeArm(F, L);
       SetDirectory(F, L, 5, 0, 0);
     },
     {Rule::Relocations}, "has no base relocations", ArmApplication},
    // The rule is ARM's: IA32 firmware is not held to it.
    {"Ia32Dir64Relocation", [](Bytes& F, const Layout& L) { SetFirstRelocationType(F, L, 10); }, {}, ""},
    {"EveryFault",
     [](Bytes& F, const Layout& L) {
       OrFlags(F, L.Section(F, ".text") + 36, 4, SCN_MEM_WRITE);
       ClearFlags(F, L.Optional + 70, 2, 0x140);
       SetDirectory(F, L, 1, 0x2000, 20);
       Put(F, L.Optional + 32, 4, 512);
     },
     {Rule::WritableCode, Rule::NxCompat, Rule::DynamicBase, Rule::Imports, Rule::SectionAlignment}, ""},

    // Files whose headers cannot be read: one clear error, nothing else.
    {"Empty", [](Bytes& F, const Layout&) { F.clear(); }, {Rule::Malformed}, "too short for a DOS header"},
    {"NoMzSignature", [](Bytes& F, const Layout&) { F[0] = 'X'; }, {Rule::Malformed}, "no MZ signature"},
    {"PeOffsetPastEnd", [](Bytes& F, const Layout&) { Put(F, 0x3C, 4, 0xFFFFFFF0); }, {Rule::Malformed},
     "PE header offset 0xFFFFFFF0"},
    {"NoPeSignature", [](Bytes& F, const Layout& L) { F[L.Coff - 4] = 'X'; }, {Rule::Malformed},
     "no PE signature"},
    {"OptionalHeaderPastEnd", [](Bytes& F, const Layout& L) { Put(F, L.Coff + 16, 2, 0xFFFF); }, {Rule::Malformed},
     "optional header (65535 bytes"},
    {"OptionalHeaderTooShort", [](Bytes& F, const Layout& L) { Put(F, L.Coff + 16, 2, 64); }, {Rule::Malformed},
     "too short for PE32"},
    {"UnknownMagic", [](Bytes& F, const Layout& L) { Put(F, L.Optional, 2, 0x107); }, {Rule::Malformed},
     "magic 0x107 is neither"},
    // Counted in 32 bits, 0x20000002 directories of 8 bytes would wrap to 16 bytes, which fit.
    {"DirectoryCountHuge", [](Bytes& F, const Layout& L) { Put(F, L.Optional + 92, 4, 0x20000002); },
     {Rule::Malformed}, "declares 536870914 data directories"},
    {"SectionCountHuge", [](Bytes& F, const Layout& L) { Put(F, L.Coff + 2, 2, 0xFFFF); }, {Rule::Malformed},
     "section table (65535 sections"},
    {"SectionDataPastEnd", [](Bytes& F, const Layout& L) { Put(F, L.Section(F, ".data") + 20, 4, 0xFFFFFF00); },
     {Rule::Malformed}, "section .data's data"},
    {"TruncatedInLastSection", [](Bytes& F, const Layout&) { F.resize(F.size() - 256); }, {Rule::Malformed},
     "section .reloc's data"},
    {"Garbage",
     [](Bytes& F, const Layout&) {
       std::mt19937 Random(7);
       std::generate(F.begin(), F.end(), [&] { return static_cast<std::uint8_t>(Random()); });
       F[0] = 0;
     },
     {Rule::Malformed}, "no MZ signature"},
};

INSTANTIATE_TEST_SUITE_P(Mutations, ProbeImage, testing::ValuesIn(ProbeCases), CaseName);

// Every cut short of the whole file loses part of the last section at least.
TEST(ProbeImageRobustness, EveryTruncationIsMalformed) {
  ASSERT_PROBE_READ();
  for (std::size_t Length = 0; Length < Probe().size(); ++Length) {
    const Bytes Prefix(Probe().begin(), Probe().begin() + static_cast<std::ptrdiff_t>(Length));
    const std::vector<Violation> Found = CheckImage(Prefix, Ia32Application);
    ASSERT_EQ(Found.size(), 1u) << "cut at " << Length << ":" << Describe(Found);
    ASSERT_EQ(Found[0].Broken, Rule::Malformed) << "cut at " << Length;
  }
}

// Any single corrupt byte gives an answer, never a read outside the file (the sanitizers
// watch this one), and a file that cannot be read is reported as that alone.
TEST(ProbeImageRobustness, EveryCorruptByteGivesAnAnswer) {
  ASSERT_PROBE_READ();
  for (std::size_t Offset = 0; Offset < Probe().size(); ++Offset) {
    for (const std::uint8_t Value : {0x00, 0x7F, 0xFF}) {
      Bytes File = Probe();
      File[Offset] = Value;
      const std::vector<Violation> Found = CheckImage(File, Ia32Application);
      for (const Violation& Each : Found) {
        ASSERT_FALSE(Each.Message.empty());
        ASSERT_TRUE(Each.Broken != Rule::Malformed || Found.size() == 1) << "at " << Offset << ":" << Describe(Found);
      }
    }
  }
}

// A small PE32+ image laid out as lld-link lays one out, for the X64 and AArch64 rules: made
// here so that its offsets are known and it comes with relocations or none. With relocations
// it has a .reloc section of one DIR64 entry.
Bytes BuildPe32Plus(std::uint16_t TargetMachine, bool WithRelocations) {
  Bytes File(0x800, 0);
  Put(File, 0, 2, 'M' | 'Z' << 8);
  Put(File, 0x3C, 4, 0x40);
  Put(File, 0x40, 4, 0x4550);
  const std::size_t Coff = 0x44;
  const std::size_t Optional = Coff + 20;
  Put(File, Coff, 2, TargetMachine);
  Put(File, Coff + 2, 2, WithRelocations ? 3 : 2);
  Put(File, Coff + 16, 2, 112 + 16 * 8);
  Put(File, Coff + 18, 2, 0x22);            // EXECUTABLE_IMAGE, LARGE_ADDRESS_AWARE
  Put(File, Optional, 2, 0x20B);
  Put(File, Optional + 16, 4, 0x1000);      // AddressOfEntryPoint
  Put(File, Optional + 32, 4, 0x1000);      // SectionAlignment
  Put(File, Optional + 36, 4, 0x200);       // FileAlignment
  Put(File, Optional + 56, 4, 0x4000);      // SizeOfImage
  Put(File, Optional + 60, 4, 0x200);       // SizeOfHeaders
  Put(File, Optional + 68, 2, 11);          // EFI boot service driver
  Put(File, Optional + 70, 2, 0x160);       // HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT
  Put(File, Optional + 108, 4, 16);         // NumberOfRvaAndSizes
  const std::size_t Table = Optional + 240;
  const struct {
    const char* Name;
    std::uint32_t Characteristics;
  } Sections[] = {{".text", 0x60000020}, {".data", 0xC0000040}, {".reloc", 0x42000040}};
  for (std::size_t Index = 0; Index < (WithRelocations ? 3u : 2u); ++Index) {
    const std::size_t Header = Table + 40 * Index;
    std::memcpy(&File[Header], Sections[Index].Name, std::strlen(Sections[Index].Name));
    Put(File, Header + 8, 4, 0x10);                                           // VirtualSize
    Put(File, Header + 12, 4, static_cast<std::uint32_t>(0x1000 * (Index + 1)));  // VirtualAddress
    Put(File, Header + 16, 4, 0x200);                                         // SizeOfRawData
    Put(File, Header + 20, 4, static_cast<std::uint32_t>(0x200 * (Index + 1)));   // PointerToRawData
    Put(File, Header + 36, 4, Sections[Index].Characteristics);
  }
  if (WithRelocations) {
    Put(File, 0x600, 4, 0x2000);          // page
    Put(File, 0x604, 4, 12);              // SizeOfBlock
    Put(File, 0x608, 2, 10 << 12 | 0x8);  // IMAGE_REL_BASED_DIR64
    Put(File, Optional + 112 + 5 * 8, 4, 0x3000);
    Put(File, Optional + 112 + 5 * 8 + 4, 4, 12);
  }
  return File;
}

struct Pe32PlusCase {
  Case Row;
  std::uint16_t TargetMachine;
  bool WithRelocations;
};

void PrintTo(const Pe32PlusCase& Row, std::ostream* Out) { *Out << Row.Row.Name; }

class Pe32PlusImage : public testing::TestWithParam<Pe32PlusCase> {};

TEST_P(Pe32PlusImage, Breaks) {
  Bytes File = BuildPe32Plus(GetParam().TargetMachine, GetParam().WithRelocations);
  GetParam().Row.Mutate(File, Layout(File));
  ExpectExactly(File, GetParam().Row);
}

const auto None = [](Bytes&, const Layout&) {};

const Pe32PlusCase Pe32PlusCases[] = {
    {{"X64WithRelocations", None, {}, "", X64Driver}, 0x8664, true},
    // PC-relative code may leave nothing to relocate on X64 and AArch64.
    {{"X64WithoutRelocations", None, {}, "", X64Driver}, 0x8664, false},
    {{"Aarch64WithoutRelocations", None, {}, "", Aarch64Driver}, 0xAA64, false},
    {{"X64MarkedStripped", [](Bytes& F, const Layout& L) { OrFlags(F, L.Coff + 18, 2, 0x0001); },
      {Rule::RelocsStripped}, "IMAGE_FILE_RELOCS_STRIPPED", X64Driver},
     0x8664, false},
    {{"X64BrokenRelocationBlock", [](Bytes& F, const Layout&) { Put(F, 0x604, 4, 0); }, {Rule::BrokenRelocations},
      "base relocation directory (RVA 0x3000, 12 bytes) is broken: the block at directory offset 0x0 (file offset "
      "0x600) for page 0x2000 declares 0 bytes, less than its 8-byte header; firmware refuses to load the image",
      X64Driver},
     0x8664, true},
    // The second block names its own offsets, not the directory's start.
    {{"X64SecondBlockPastDirectory",
      [](Bytes& F, const Layout& L) {
        Put(F, L.Section(F, ".reloc") + 8, 4, 0x20);
        Put(F, L.Directory(5) + 4, 4, 20);
        Put(F, 0x60C, 4, 0x3000);
        Put(F, 0x610, 4, 16);
      },
      {Rule::BrokenRelocations},
      "the block at directory offset 0xC (file offset 0x60C) for page 0x3000 declares 16 bytes where 8 remain in "
      "the directory",
      X64Driver},
     0x8664, true},
    {{"X64WritableCode", [](Bytes& F, const Layout& L) { OrFlags(F, L.Section(F, ".text") + 36, 4, SCN_MEM_WRITE); },
      {Rule::WritableCode}, "section .text", X64Driver},
     0x8664, true},
    {{"X64NxCompatClear", [](Bytes& F, const Layout& L) { ClearFlags(F, L.Optional + 70, 2, 0x100); },
      {Rule::NxCompat}, "NX_COMPAT", X64Driver},
     0x8664, true},
    // A GNU linker's import directory holds only the null descriptor that ends the list.
    {{"X64ImportDirectoryOnlyTerminator",
      [](Bytes& F, const Layout& L) {
        Put(F, L.Section(F, ".data") + 8, 4, 0x40);
        SetDirectory(F, L, 1, 0x2000, 20);
        SetDirectory(F, L, 13, 0x2000, 32);
      },
      {}, "", X64Driver},
     0x8664, true},
    {{"X64ImportDirectoryNamingADll",
      [](Bytes& F, const Layout& L) {
        Put(F, L.Section(F, ".data") + 8, 4, 0x40);
        SetDirectory(F, L, 1, 0x2000, 20);
        Put(F, 0x400 + 12, 4, 0x2030);  // the descriptor's Name
      },
      {Rule::Imports}, "has imports (directory at RVA 0x2000, 20 bytes)", X64Driver},
     0x8664, true},
    {{"X64ImportDirectoryShorterThanADescriptor",
      [](Bytes& F, const Layout& L) {
        Put(F, L.Section(F, ".data") + 8, 4, 0x40);
        SetDirectory(F, L, 1, 0x2000, 12);
      },
      {Rule::Imports}, "has imports", X64Driver},
     0x8664, true},
    {{"X64CheckedAsAarch64", None, {Rule::Machine}, "machine is X64 (0x8664), expected AArch64 (0xAA64)",
      Aarch64Driver},
     0x8664, true},
    {{"X64CheckedAsIa32", None, {Rule::Format, Rule::Machine}, "optional header is PE32+ (magic 0x20B)",
      Ia32Driver},
     0x8664, true},
    // The DIR64 entry counts as a relocation; only the format is wrong for IA32.
    {{"Pe32PlusWithIa32Machine", None, {Rule::Format}, "expected PE32 (magic 0x10B)", Ia32Driver}, 0x14C, true},
    {{"Aarch64CheckedAsIa32WithoutRelocations", None, {Rule::Format, Rule::Machine, Rule::Relocations},
      "has no base relocations", Ia32Driver},
     0xAA64, false},
    {{"TooShortForPe32Plus", [](Bytes& F, const Layout& L) { Put(F, L.Coff + 16, 2, 104); }, {Rule::Malformed},
      "too short for PE32+", X64Driver},
     0x8664, true},
};

std::string Pe32PlusName(const testing::TestParamInfo<Pe32PlusCase>& Info) { return Info.param.Row.Name; }

INSTANTIATE_TEST_SUITE_P(Architectures, Pe32PlusImage, testing::ValuesIn(Pe32PlusCases), Pe32PlusName);

}  // namespace
}  // namespace test
}  // namespace pecheck
