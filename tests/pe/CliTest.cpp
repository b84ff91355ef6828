// The pecheck command line: what the run command and a firmware engineer read from it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tests/pe/ImageBytes.h"
#include "tools/pecheck/Cli.h"

namespace pecheck::test {
namespace {

struct CliRun {
  int Status;
  std::string Out;
  std::string Err;
};

CliRun RunWith(std::vector<std::string> Args) {
  std::ostringstream Out;
  std::ostringstream Err;
  const int Status = RunCli(Args, Out, Err);
  return {Status, Out.str(), Err.str()};
}

// A file of this test's own in the temporary folder, removed when the test ends, pass or
// fail. Tests run side by side, from other checkouts too: the name carries the process and
// the test, so no two runs read each other's half-written files.
class TempFile {
public:
  // Names a file that is not there.
  explicit TempFile(const std::string& Name) : FilePath(UniquePath(Name)) { std::remove(FilePath.c_str()); }
  TempFile(const std::string& Name, const Bytes& Contents) : FilePath(UniquePath(Name)) {
    WriteFileBytes(FilePath, Contents);
  }
  ~TempFile() { std::remove(FilePath.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return FilePath; }

private:
  static std::string UniquePath(const std::string& Name) {
    const testing::TestInfo* Test = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "pecheck-" + std::to_string(getpid()) + "-" + Test->test_suite_name() + "." +
           Test->name() + "-" + Name;
  }

  std::string FilePath;
};

// A copy of the probe image with .text made writable.
TempFile WritableCodeImage() {
  Bytes File = ReadFileBytes(ProbeImagePath());
  const Layout At(File);
  const std::size_t Flags = At.Section(File, ".text") + 36;
  Put(File, Flags, 4, Get(File, Flags, 4) | 0x80000000);
  return TempFile("writable-code.efi", File);
}

// pecheck on a copy of the probe image mutated by Mutate, checked as Subsystem.
CliRun RunOnMutatedProbe(const std::string& Name, void (*Mutate)(Bytes&, const Layout&), const char* Subsystem) {
  Bytes File = ReadFileBytes(ProbeImagePath());
  Mutate(File, Layout(File));
  const TempFile Image(Name + ".efi", File);
  return RunWith({"--machine", "ia32", "--subsystem", Subsystem, Image.Path()});
}

TEST(PecheckCli, UsageErrorsExitTwoWithUsage) {
  const std::vector<std::vector<std::string>> Cases = {
      {},
      {"--machine", "ia32", ProbeImagePath()},
      {"--subsystem", "driver", ProbeImagePath()},
      {"--machine", "ia32", "--subsystem", "driver"},
      {"--machine", "i386", "--subsystem", "driver", ProbeImagePath()},
      {"--machine", "ia32", "--subsystem", "app", ProbeImagePath()},
      {"--machine", "ia32", "--subsystem"},
      {"--strict", ProbeImagePath()},
  };
  for (const auto& Args : Cases) {
    const CliRun Result = RunWith(Args);
    std::string Line;
    for (const auto& Arg : Args) {
      Line += " " + Arg;
    }
    EXPECT_EQ(Result.Status, 2) << "pecheck" << Line;
    EXPECT_NE(Result.Err.find("usage: pecheck"), std::string::npos) << "pecheck" << Line;
    EXPECT_EQ(Result.Out, "") << "pecheck" << Line;
  }
}

TEST(PecheckCli, PassingImageGetsOneOkLine) {
  const CliRun Result = RunWith({"--machine", "ia32", "--subsystem", "application", ProbeImagePath()});
  EXPECT_EQ(Result.Status, 0) << Result.Out << Result.Err;
  EXPECT_EQ(Result.Out, ProbeImagePath() + ": ok (PE32 IA32 EFI application)\n");
}

// What the run command meets when a user hands it an application for a provider.
TEST(PecheckCli, EachBrokenRuleIsOneLineNamingTheFile) {
  const TempFile Image = WritableCodeImage();
  const std::string& Bad = Image.Path();
  const CliRun Result = RunWith({"--machine", "ia32", "--subsystem", "driver", Bad});
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(Result.Out, Bad + ": subsystem is EFI application (10), expected EFI boot service driver (11) or EFI "
                            "runtime driver (12)\n" + Bad + ": section .text is both writable and executable\n");
  EXPECT_EQ(Result.Err, "");
}

// A driver of the right kind that only strict firmware would refuse: a caller may warn and
// go on, where a file of the wrong kind (exit 1) must be refused.
TEST(PecheckCli, OneBadFileFailsTheRunButEveryFileIsChecked) {
  const TempFile Image = WritableCodeImage();
  const std::string& Bad = Image.Path();
  const CliRun Result = RunWith({"--machine", "ia32", "--subsystem", "application", Bad, ProbeImagePath()});
  EXPECT_EQ(Result.Status, 3);
  EXPECT_EQ(Result.Out, Bad + ": section .text is both writable and executable\n" + ProbeImagePath() +
                            ": ok (PE32 IA32 EFI application)\n");
}

// The run command refuses on 1 and only warns on 3: no firmware walks a broken relocation
// directory, while a missing one stops only firmware that loads away from the preferred base.
TEST(PecheckCli, BrokenRelocationsAreRefusedMissingOnesWarned) {
  const struct {
    const char* Name;
    void (*Mutate)(Bytes&, const Layout&);
    int Status;
  } Cases[] = {
      {"no-relocations", [](Bytes& F, const Layout& L) { Put(F, L.Directory(5) + 4, 4, 0); }, 3},
      {"zero-block", [](Bytes& F, const Layout& L) { Put(F, Get(F, L.Section(F, ".reloc") + 20, 4) + 4, 4, 0); }, 1},
      {"outside-sections", [](Bytes& F, const Layout& L) { Put(F, L.Directory(5), 4, 0x9000); }, 1},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const CliRun Result = RunOnMutatedProbe(Case.Name, Case.Mutate, "application");
    EXPECT_EQ(Result.Status, Case.Status) << Result.Out;
    EXPECT_NE(Result.Out.find("relocation"), std::string::npos) << Result.Out;
  }
}

// What the run command passes on: a note leaves the image passing, and a section over the
// headers (a debug copy given to load) is refused.
TEST(PecheckCli, NotesPassAndSectionsOverTheHeadersAreRefused) {
  const struct {
    const char* Name;
    void (*Mutate)(Bytes&, const Layout&);
    int Status;
    const char* Says;
  } Cases[] = {
      {"runtime-driver", [](Bytes& F, const Layout& L) { Put(F, L.Optional + 68, 2, 12); }, 0,
       ": ok (PE32 IA32 EFI runtime driver)\n"},
      {"self-relocating",
       [](Bytes& F, const Layout& L) {
         Put(F, L.Optional + 68, 2, 11);
         const std::size_t Header = L.Section(F, ".data");
         std::memcpy(&F[Header], ".dynamic", 8);
         Put(F, Get(F, Header + 20, 4), 4, 18);
         Put(F, Get(F, Header + 20, 4) + 4, 4, 8);
         Put(F, L.Directory(5) + 4, 4, 0);
       },
       0, ": ok (PE32 IA32 EFI boot service driver)\n"},
      {"over-headers",
       [](Bytes& F, const Layout& L) {
         Put(F, L.Optional + 68, 2, 11);
         Put(F, L.Section(F, ".data") + 12, 4, 0);
       },
       1, "lies over the headers"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const CliRun Result = RunOnMutatedProbe(Case.Name, Case.Mutate, "driver");
    EXPECT_EQ(Result.Status, Case.Status) << Result.Out;
    EXPECT_NE(Result.Out.find(Case.Says), std::string::npos) << Result.Out;
  }
}

TEST(PecheckCli, UnreadableFileExitsTwoAndTheRestAreChecked) {
  const TempFile Absent("no-such-file.efi");
  const std::string& Missing = Absent.Path();
  const CliRun Result = RunWith({"--machine", "ia32", "--subsystem", "application", Missing, ProbeImagePath()});
  EXPECT_EQ(Result.Status, 2);
  EXPECT_EQ(Result.Err, "pecheck: " + Missing + ": cannot read: No such file or directory\n");
  EXPECT_EQ(Result.Out, ProbeImagePath() + ": ok (PE32 IA32 EFI application)\n");
}

TEST(PecheckCli, GarbageFileIsOneClearLine) {
  const TempFile Garbage("garbage.efi", Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
  const std::string& Path = Garbage.Path();
  const CliRun Result = RunWith({"--machine", "ia32", "--subsystem", "driver", Path});
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(Result.Out, Path + ": not a PE image: the file is 10 bytes, too short for a DOS header (64 bytes)\n");
}

}  // namespace
}  // namespace pecheck::test
