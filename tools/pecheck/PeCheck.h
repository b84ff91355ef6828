// Static checks of a UEFI image's PE headers, read from the file bytes alone: what every
// firmware loader needs of an image, and the rules that only strict firmware enforces at
// load time (our QEMU firmware does not).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pecheck {

enum class Machine { Ia32, X64, Aarch64, Arm };
enum class Subsystem { Application, Driver };

struct Expectation {
  Machine TargetMachine;
  Subsystem TargetSubsystem;
};

// One rule per way an image can fail; Malformed covers every file whose headers cannot be
// read at all, and is then the only violation reported.
enum class Rule {
  Malformed,
  Format,            // PE32 for IA32 and ARM, PE32+ for X64 and AArch64
  Machine,
  Subsystem,
  Relocations,       // no base relocation directory, or (IA32) one with nothing to relocate
  SelfRelocation,    // none for the firmware, but its own start-up applies ELF relocations: a note
  BrokenRelocations, // a base relocation directory no loader can walk: every firmware refuses it
  RelocationTypes,   // (ARM) a relocation other than HIGHLOW, which some loaders refuse
  RelocsStripped,    // IMAGE_FILE_RELOCS_STRIPPED set
  DynamicBase,       // IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE clear
  Imports,
  SectionAlignment,
  WritableCode,      // a section both MEM_WRITE and MEM_EXECUTE
  NxCompat,          // IMAGE_DLLCHARACTERISTICS_NX_COMPAT clear
  HeadersOverlapped, // a section placed over the headers: no firmware loads it
};

// A note tells something true of an image that breaks no rule.
bool IsNote(Rule Broken);

struct Violation {
  Rule Broken;
  std::string Message;  // one line for a firmware engineer, without the file name
};

struct Section {
  std::string Name;
  std::uint32_t VirtualSize;
  std::uint32_t VirtualAddress;
  std::uint32_t RawSize;
  std::uint32_t RawOffset;
  std::uint32_t Characteristics;
};

struct DataDirectory {
  std::uint32_t Rva;
  std::uint32_t Size;
};

// The header fields that the rules read.
struct Image {
  std::uint16_t Machine;
  std::uint16_t FileCharacteristics;
  std::uint16_t Magic;
  std::uint32_t SectionAlignment;
  std::uint32_t SizeOfHeaders;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::vector<DataDirectory> Directories;  // only the NumberOfRvaAndSizes the header has
  std::vector<Section> Sections;
};

struct ParseResult {
  std::optional<Image> Parsed;
  std::string Error;  // why the file is not a readable PE image, when Parsed is empty
};

// Reads the headers, checking every offset and size against the file.
ParseResult ParseImage(std::span<const std::uint8_t> File);

// Every rule the file breaks for the expected machine and subsystem; empty when it passes.
std::vector<Violation> CheckImage(std::span<const std::uint8_t> File, const Expectation& Expected);

std::optional<Machine> MachineFromName(std::string_view Name);
std::optional<Subsystem> SubsystemFromName(std::string_view Name);
// "PE32 IA32 EFI application" and the like, for the "ok" line: the expected machine and the
// subsystem the file has (a driver may be a boot service or a runtime one).
std::string Describe(const Expectation& Expected, std::span<const std::uint8_t> File);

}  // namespace pecheck
