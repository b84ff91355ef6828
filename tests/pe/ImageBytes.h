// Reading and patching a PE file's bytes in tests. Offsets are worked out here from the raw
// headers, apart from the checker's own parser, so a parser fault cannot hide itself.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pecheck::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadFileBytes(const std::string& Path) {
  std::ifstream Stream(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

// An image's path as the build's manifest lists it (a line per image: name, kind, path);
// empty when the manifest does not list it.
inline std::string ImageFromManifest(const std::string& Manifest, std::string_view Name) {
  std::ifstream Stream(Manifest);
  std::string ImageName, Kind, Path;
  while (Stream >> ImageName >> Kind && std::getline(Stream >> std::ws, Path)) {
    if (ImageName == Name) {
      return Path;
    }
  }
  return {};
}

// The IA32 probe: the image the checker's tests mutate.
inline const std::string& ProbeImagePath() {
  static const std::string Path = ImageFromManifest(BRISEL_IMAGE_MANIFEST, "Brisel");
  return Path;
}

inline void WriteFileBytes(const std::string& Path, const Bytes& Contents) {
  std::ofstream Stream(Path, std::ios::binary);
  Stream.write(reinterpret_cast<const char*>(Contents.data()), static_cast<std::streamsize>(Contents.size()));
  Stream.close();
  if (!Stream) {
    throw std::runtime_error("cannot write " + Path);
  }
}

inline std::uint32_t Get(const Bytes& File, std::size_t Offset, int Width) {
  std::uint32_t Value = 0;
  for (int Index = Width - 1; Index >= 0; --Index) {
    Value = Value << 8 | File.at(Offset + static_cast<std::size_t>(Index));
  }
  return Value;
}

inline void Put(Bytes& File, std::size_t Offset, int Width, std::uint32_t Value) {
  for (int Index = 0; Index < Width; ++Index) {
    File.at(Offset + static_cast<std::size_t>(Index)) = static_cast<std::uint8_t>(Value >> (8 * Index));
  }
}

// Where the headers of a well-formed PE32 or PE32+ file sit.
struct Layout {
  std::size_t Coff;
  std::size_t Optional;
  std::size_t Directories;
  std::size_t SectionTable;
  std::uint16_t SectionCount;

  explicit Layout(const Bytes& File)
      : Coff(Get(File, 0x3C, 4) + 4),
        Optional(Coff + 20),
        Directories(Optional + (Get(File, Optional, 2) == 0x20B ? 112 : 96)),
        SectionTable(Optional + Get(File, Coff + 16, 2)),
        SectionCount(static_cast<std::uint16_t>(Get(File, Coff + 2, 2))) {}

  std::size_t Directory(std::size_t Index) const { return Directories + 8 * Index; }

  // The section header with this name; throws when there is none.
  std::size_t Section(const Bytes& File, std::string_view Name) const {
    for (std::size_t Index = 0; Index < SectionCount; ++Index) {
      const std::size_t Header = SectionTable + 40 * Index;
      const char* Raw = reinterpret_cast<const char*>(&File.at(Header));
      if (std::string_view(Raw, strnlen(Raw, 8)) == Name) {
        return Header;
      }
    }
    throw std::runtime_error("no section " + std::string(Name));
  }
};

}  // namespace pecheck::test
