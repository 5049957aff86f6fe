/*
 * Pins down the exact text a catalog holds and the digests that go with it. The first tests feed
 * fixed inputs to the escaping, time and SHA-256 code. The pipe test runs the threaded digest
 * beside a plain one over the same bytes. The last test drives a catalog through begin, add and
 * commit on a real temporary file, reading it back between steps.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "catalog/hash_pipe.h"
#include "catalog/sha256.h"

#include <random>
#include <vector>

namespace qd {
namespace {

TEST(Catalog, ColumnsCannotBeBrokenByANameAndDecodeBack) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  // A backslash and bytes above 0x7F, such as UTF-8 letters, pass unchanged. The percent sign is
  // itself escaped, so "100%" becomes "100%25" and a decoder can tell it from an escape.
  const Case cases[] = {{"A:\\PLAIN.TXT", "A:\\PLAIN.TXT"},
                        {"TAB\tHERE", "TAB%09HERE"},
                        {"NEW\nLINE\r", "NEW%0ALINE%0D"},
                        {"100%", "100%25"},
                        {"DEL\x7F", "DEL%7F"},
                        {"caf\xc3\xa9", "caf\xc3\xa9"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Catalog::escape(c.text), c.escaped) << c.text;
  }
}

TEST(Catalog, TimesAreIsoInUtcWithTheirFraction) {
  EXPECT_EQ(Catalog::isoTime({0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Catalog::isoTime({1798117502, 0}), "2026-12-24T13:05:02Z");
  // The fraction loses its trailing zeros but keeps its leading ones: 500000000 ns gives ".5",
  // while 1 ns needs all nine digits.
  EXPECT_EQ(Catalog::isoTime({1798117502, 500000000}), "2026-12-24T13:05:02.5Z");
  EXPECT_EQ(Catalog::isoTime({1798117502, 123456789}), "2026-12-24T13:05:02.123456789Z");
  EXPECT_EQ(Catalog::isoTime({1798117502, 1}), "2026-12-24T13:05:02.000000001Z");
}

TEST(Catalog, Sha256OfKnownInputs) {
  Sha256 empty;
  EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  // Feeding "a" and then "bc" must give the digest of "abc", however the input is split.
  abc.update("a", 1);
  abc.update("bc", 2);
  EXPECT_EQ(abc.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Catalog, PipedDigestsEqualOneShotOnesFileAfterFile) {
  // Pieces of every size up to a ring slot, read into the slot each
  // acquire gives, as a copy fills them; the worker must hash them in
  // order and never while a slot is refilled.
  std::mt19937 random(7);
  // The pipe stores only pointers, so each slot needs its own buffer, which must outlive the
  // hashing.
  std::vector<std::vector<uint8_t>> ring(HashPipe::kSlots, std::vector<uint8_t>(65536));
  HashPipe pipe;
  for (int file = 0; file < 3; ++file) {
    SCOPED_TRACE(file);
    Sha256 whole;
    pipe.begin();
    for (int piece = 0; piece < 200 + file * 50; ++piece) {
      std::vector<uint8_t>& buffer = ring[static_cast<size_t>(pipe.acquire())];
      // The remainder is 0 to 65535, so adding 1 gives 1 to 65536 and can fill the buffer exactly.
      // Every seventh piece adds nothing and so may be empty.
      size_t size = random() % buffer.size() + (piece % 7 == 0 ? 0 : 1);
      for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(random());
      whole.update(buffer.data(), size);
      pipe.submit(buffer.data(), size);
    }
    EXPECT_EQ(pipe.finish(), whole.hex());
  }
  // A file without pieces must give the digest of empty input, with nothing carried over from the
  // file before.
  pipe.begin();
  EXPECT_EQ(pipe.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Catalog, RunsAppendAndLinesWaitForTheCommit) {
  char dir[] = "/tmp/qd-catalog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/catalog.tsv";
  { std::ofstream(path) << "kept\n"; }
  int mediumAsked = 0;
  Catalog catalog(
      path,
      [&](int disk) {
        ++mediumAsked;
        return "disk" + std::to_string(disk) + ".img";
      },
      [](const std::string& target) { return "stored:" + target; });
  ASSERT_TRUE(catalog.begin(1798117502, "QUENDRAL", {"quendral", "a\tb", "A:"}, "A:\\"));
  catalog.add(1, "A:\\ONE", 3, {1798117502, 0}, "abc");
  catalog.add(1, "A:\\TWO", 4, {1798117504, 0}, "def");
  // After two adds only the header has reached the file, behind the line already there; the tab
  // inside an argument is escaped.
  EXPECT_EQ(readAll(path), "kept\n#\t2026-12-24T13:05:02Z\tQUENDRAL\tquendral a%09b A:\tA:\\\n");
  ASSERT_TRUE(catalog.commit());
  catalog.add(2, "A:\\THREE", 5, {1798117506, 0}, "012");
  ASSERT_TRUE(catalog.commit());
  // Three files on two disks ask for a medium name only twice: the second file on disk 1 reuses
  // the first answer.
  EXPECT_EQ(mediumAsked, 2);
  EXPECT_EQ(readAll(path),
            "kept\n#\t2026-12-24T13:05:02Z\tQUENDRAL\tquendral a%09b A:\tA:\\\n"
            "1\tdisk1.img\tstored:A:\\ONE\t3\t2026-12-24T13:05:02Z\tabc\n"
            "1\tdisk1.img\tstored:A:\\TWO\t4\t2026-12-24T13:05:04Z\tdef\n"
            "2\tdisk2.img\tstored:A:\\THREE\t5\t2026-12-24T13:05:06Z\t012\n");
  // The file goes first, because rmdir removes only an empty directory. The path tried next then
  // has no parent, so begin has to fail.
  unlink(path.c_str());
  rmdir(dir);
  Catalog nowhere(std::string(dir) + "/gone/catalog.tsv", nullptr, nullptr);
  EXPECT_FALSE(nowhere.begin(0, "QUISTRAL", {}, "."));
}

}  // namespace
}  // namespace qd
