/*
 * Checks the DOS-style helpers for names, patterns, directories and memory, mostly by tables of
 * inputs and expected results. The string helpers are called directly. Those that look at a file
 * system or allocate take a FakeDos, whose entries, log and block count then show what was asked
 * of it. Pattern expansion shares one fixture that sets up the same entries before each test.
 */
#include "dos/services.h"

#include <gtest/gtest.h>

#include "dos/fake_dos.h"

namespace qd {
namespace {

TEST(UpperCase, ChangesOnlyAsciiLetters) {
  // `{` and `~` lie past `z`, and \xe9 and \xff outside ASCII: too wide a range check or a
  // locale's case table could change them.
  std::string text = "a-z.Txt \xe9\xff~{";
  upperCase(text);
  EXPECT_EQ(text, "A-Z.TXT \xe9\xff~{");
}

TEST(SplitPath, Parts) {
  struct Case {
    const char* path;
    bool hasDrive;
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
  };
  // The four parts joined give the path back. The directory keeps its last separator, and the
  // extension starts at the last dot after it, so the dot in DIR.D is passed over and
  // LONGNAME.TAR.GZ gives `.GZ`.
  const Case cases[] = {
      {"A:", true, "A:", "", "", ""},
      {"A:FILE.TXT", true, "A:", "", "FILE", ".TXT"},
      {"C:\\DATA\\OUT\\", true, "C:", "\\DATA\\OUT\\", "", ""},
      {"SUB\\NOTES.TXT", false, "", "SUB\\", "NOTES", ".TXT"},
      {"/tmp/x/readme", false, "", "/tmp/x/", "readme", ""},
      {"DIR.D/LONGNAME.TAR.GZ", false, "", "DIR.D/", "LONGNAME.TAR", ".GZ"},
      {".BASHRC", false, "", "", "", ".BASHRC"},
      {"X\\..", false, "", "X\\", ".", "."},
      {"ABCDEFGHIJ.LONGEXT", false, "", "", "ABCDEFGHIJ", ".LONGEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathParts parts = splitPath(c.path);
    EXPECT_EQ(parts.hasDrive, c.hasDrive);
    EXPECT_EQ(parts.drive, c.drive);
    EXPECT_EQ(parts.dir, c.dir);
    EXPECT_EQ(parts.name, c.name);
    EXPECT_EQ(parts.ext, c.ext);
  }
}

TEST(MatchesPattern, DosRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // Name and extension are compared separately, split at the last dot. X.TAR.GZ is thus `X.TAR`
  // and `GZ`: `*.GZ` takes it, while `X.*` fails on `X` against `X.TAR`. A lone `*` asks for an
  // empty extension, which HAS.EXT does not have.
  const Case cases[] = {
      {"*.*", "ANY.TXT", true},      {"*.*", "NOEXT", true},         {"*", "NOEXT", true},
      {"*", "HAS.EXT", false},       {"*.TXT", "notes.txt", true},   {"*.TXT", "NOTES.TXTX", false},
      {"A*B.TXT", "AXYZ.TXT", true},  // what follows `*` in its part is ignored
      {"A??.C", "A.C", true},         // `?` matches nothing at the end of a part
      {"A??.C", "AB.C", true},       {"A??.C", "ABCD.C", false},     {"?.*", "", true},
      {"A?C", "ABC", true},          {"A?C", "AC", false},           {"F*.D?", "FILE.D", true},
      {"F*.D?", "FILE.DAT", false},  {"*.TAR.GZ", "X.TAR.GZ", true}, {"*.GZ", "X.TAR.GZ", true},
      {"X.*", "X.TAR.GZ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(matchesPattern(c.pattern, c.name), c.matches);
  }
}

TEST(PatternPrefix, RunsToLastSeparatorOrColon) {
  EXPECT_EQ(patternPrefix("A:*.TXT"), "A:");
  EXPECT_EQ(patternPrefix("SUB\\*.TXT"), "SUB\\");
  EXPECT_EQ(patternPrefix("/tmp/x/*.c"), "/tmp/x/");
  EXPECT_EQ(patternPrefix("C:\\D/E\\*"), "C:\\D/E\\");
  EXPECT_EQ(patternPrefix("*.*"), "");
}

TEST(DeviceNames, AnyExtensionAnyCase) {
  for (const char* name : {"NUL", "nul.txt", "CON", "com1.TXT", "LPT3", "CLOCK$", "aux.a.b"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isDeviceName(name));
  }
  // A device name has to be all that precedes the first dot: NULL and CONSOLE merely begin with
  // one, and X.NUL has it as the extension.
  for (const char* name : {"NULL", "COM5", "CONSOLE.TXT", "", "X.NUL"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isDeviceName(name));
  }
}

// Among the entries whose names fit `*.TXT` are a hidden file and a directory, which expansion has
// to leave out. Names mix upper and lower case and are added out of order, so that the sorting
// shows.
class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dos.addFile("b.txt", "bb");
    dos.addFile("A.TXT", "a");
    dos.addFile("c.dat", "c");
    dos.addFile(".hidden.txt", "h");
    dos.addDirectory("dir.txt");
    dos.addDirectory("SUB");
    dos.addFile("SUB\\z.txt", "z");
    dos.addFile("SUB\\y.TXT", "y");
    dos.addFile("star*.txt", "literal");
  }
  // Position 0 is the program's path, so one is put in front and taken off again; PROG holds no
  // wildcard and stays a single entry.
  std::vector<std::string> expand(std::vector<std::string> args) {
    args.insert(args.begin(), "PROG");
    auto result = expandArguments(dos, args);
    result.erase(result.begin());
    return result;
  }
  FakeDos dos;
};

TEST_F(ExpandTest, OrdinaryFilesSortedByUpperCasedName) {
  EXPECT_EQ(expand({"*.TXT", "OUT"}),
            (std::vector<std::string>{"A.TXT", "b.txt", "star*.txt", "OUT"}));
}

TEST_F(ExpandTest, PrefixKeptBeforeEachMatch) {
  EXPECT_EQ(expand({"SUB\\*.txt"}), (std::vector<std::string>{"SUB\\y.TXT", "SUB\\z.txt"}));
  EXPECT_EQ(expand({"sub/*.*"}), (std::vector<std::string>{"sub/y.TXT", "sub/z.txt"}));
  EXPECT_EQ(expand({"C:*.dat"}), (std::vector<std::string>{"C:c.dat"}));
}

TEST_F(ExpandTest, UnmatchedOrLiteralArgumentsStayAsTyped) {
  // No match for the name, on the drive or in the directory: each time the argument itself is
  // passed on.
  EXPECT_EQ(expand({"*.XYZ", "A:*.*", "NOSUCH\\*.*"}),
            (std::vector<std::string>{"*.XYZ", "A:*.*", "NOSUCH\\*.*"}));
  // An existing entry named with a `*` is not expanded.
  EXPECT_EQ(expand({"star*.txt"}), (std::vector<std::string>{"star*.txt"}));
  EXPECT_EQ(expand({"plain.txt"}), (std::vector<std::string>{"plain.txt"}));
}

TEST_F(ExpandTest, StatusOfPatternIsFirstMatchOfAnyKind) {
  // The first match of D*.TXT is a directory.
  dos.addFile("DZ.TXT", "dz");
  auto st = queryStatus(dos, "D*.TXT");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, EntryKind::kDirectory);
  // Hidden files count for the status query though not for expansion.
  auto hidden = queryStatus(dos, ".HID*.*");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->size, 1u);
  EXPECT_FALSE(queryStatus(dos, "*.XYZ"));
}

TEST(ShownName, ControlCharactersAsQuestionMarks) {
  struct Case {
    std::string name, shown;
  };
  // Each replaced byte becomes one `?`, so the length stays the same. The NUL row gives its
  // length, 5, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"notes.txt", "NOTES.TXT"},
      {"a\x1b[31mb.txt", "A?[31MB.TXT"},  // a colour code stays harmless
      {std::string("nul\0x", 5), "NUL?X"},
      {"tab\there\r\n", "TAB?HERE??"},
      {"del\x7f", "DEL?"},
      {"\x1f\x20\x7e\x80\xe9", "? ~\x80\xe9"},  // only C0 and DEL are replaced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(shownName(c.name), c.shown);
  }
}

TEST(MakeDirectories, MakesWhatIsMissingFromTheTopDown) {
  FakeDos dos;
  dos.addDirectory("MEDIA");
  // The drive, the case and the trailing separator do not hinder finding MEDIA, so only the two
  // levels below it are made, parent before child.
  EXPECT_EQ(makeDirectories(dos, "C:\\media\\stick\\backup\\"), 0);
  EXPECT_EQ(dos.log,
            (std::vector<std::string>{"mkdir MEDIA\\STICK", "mkdir MEDIA\\STICK\\BACKUP"}));
  ASSERT_NE(dos.find("MEDIA\\STICK\\BACKUP"), nullptr);
  EXPECT_EQ(dos.find("MEDIA\\STICK\\BACKUP")->status.kind, EntryKind::kDirectory);
  EXPECT_EQ(dos.find("MEDIA\\STICK\\BACKUP")->name, "C:\\media\\stick\\backup");  // as given
  dos.log.clear();
  EXPECT_EQ(makeDirectories(dos, "/media/stick/backup"), 0);  // all there: nothing made
  EXPECT_TRUE(dos.log.empty());
  dos.addFile("MEDIA\\FILE", "f");
  EXPECT_EQ(makeDirectories(dos, "MEDIA\\FILE\\SUB"), -1);  // a file stands in the way
  EXPECT_EQ(dos.find("MEDIA\\FILE\\SUB"), nullptr);
}

TEST(ZeroAlloc, SixteenBitLimit) {
  FakeDos dos;
  EXPECT_TRUE(zeroAlloc<uint8_t>(dos, 7281, 9));   // 65,529 bytes
  EXPECT_FALSE(zeroAlloc<uint8_t>(dos, 7282, 9));  // 65,538 bytes
  // 32,767 * 2 = 65,534 fits in 16 bits; 32,768 * 2 = 65,536 is one too many and would wrap to 0.
  EXPECT_TRUE(zeroAlloc<uint16_t>(dos, 32767, 2));
  EXPECT_FALSE(zeroAlloc<uint16_t>(dos, 32768, 2));
  EXPECT_FALSE(zeroAlloc<uint16_t>(dos, 0, 2));
  auto table = zeroAlloc<uint16_t>(dos, 100, 2);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(table[i], 0);
  dos.refuseAllocation.insert(dos.allocations + 1);
  EXPECT_FALSE(zeroAlloc<uint16_t>(dos, 10, 2));
  // The temporaries above are gone already; with the table released too, a block still live would
  // be a leak.
  table.reset();
  EXPECT_EQ(dos.liveBlocks(), 0u);
}

TEST(LargeZeroAlloc, ThirtyTwoBitProduct) {
  FakeDos dos;
  EXPECT_EQ(largeZeroAlloc(dos, 2, 32768).size(), 65536u);
  EXPECT_FALSE(largeZeroAlloc(dos, 0, 512));
}

}  // namespace
}  // namespace qd
