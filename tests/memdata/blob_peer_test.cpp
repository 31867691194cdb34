// Blob text round trips against Python (python3): 200 KB of mixed
// ASCII and multi-byte text written in chunks that cut through characters,
// converted LF -> CR LF and saved, must equal Python's conversion of the
// same text; the UTF-16 and 8-bit sizes must equal Python's encodings.
#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"

#include <cstdio>
#include <iterator>
#include <random>
#include <string>

#include "memdata/blob.h"
#include "memdata/data.h"

namespace jvo {
namespace {

std::string MakeText(size_t bytes) {
  static const char* const parts[] = {"alpha ", "beta ", "\n", "caf\xC3\xA9 ", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                      "\xE4\xB8\xAD\xE6\x96\x87", "\r\n", "x", "\n\n", "\xC2\xB5s "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < bytes) s += parts[rng() % (sizeof(parts) / sizeof(parts[0]))];
  return s;
}

// RunPython: runs the script on the input file; returns its stdout.
std::string RunPython(const std::string& script) {
  const std::string dir = test::ProcessScratchDir();
  test::WriteFile(dir + "/jvo_blob_peer.py", script);
  return test::RunCommand("'" + test::Python() + "' " + dir + "/jvo_blob_peer.py");
}

// WriteChunks: writes data into the blob in chunks of varying odd sizes.
void WriteChunks(TBlob* blob, const std::string& data) {
  blob->SetPieceSize(4093);
  size_t pos = 0;
  size_t chunk = 777;
  while (pos < data.size()) {
    const size_t n = std::min(chunk, data.size() - pos);
    blob->Write(static_cast<uint32_t>(pos), static_cast<uint32_t>(n), data.data() + pos);
    pos += n;
    chunk = chunk * 7 % 1999 + 1;
  }
}

TEST(BlobPeer, Utf8TextMatchesPython) {
  JVO_REQUIRE_PYTHON();
  const std::string dir = test::ProcessScratchDir();
  const std::string text = MakeText(200 * 1024);
  test::WriteFile(dir + "/jvo_blob_in.txt", text);
  const std::string sizes = RunPython(
      "import re\n"
      "d = '" + dir + "'\n"
      "t = open(d + '/jvo_blob_in.txt', 'rb').read().decode('utf-8')\n"
      "o = re.sub(r'(?<!\\r)\\n', '\\r\\n', t)\n"
      "open(d + '/jvo_blob_py8.bin', 'wb').write(o.encode('utf-8'))\n"
      "open(d + '/jvo_blob_py16.bin', 'wb').write(o.encode('utf-16-le'))\n"
      "print(len(t.encode('utf-16-le')), len(o.encode('utf-16-le')), len(o.encode('utf-8')))\n");
  ASSERT_FALSE(sizes.empty()) << "python3 did not run";
  unsigned long uniBefore = 0, uniAfter = 0, ansiAfter = 0;
  ASSERT_EQ(std::sscanf(sizes.c_str(), "%lu %lu %lu", &uniBefore, &uniAfter, &ansiAfter), 3);

  // 8-bit blob.
  TBlob* blob = new TBlob(false);
  WriteChunks(blob, text);
  EXPECT_EQ(blob->GetSizeUni(), uniBefore);
  blob->AddCR();
  EXPECT_EQ(blob->GetSizeUni(), uniAfter);
  blob->SaveToFile(dir + "/jvo_blob_ours8.bin");
  EXPECT_TRUE(test::ReadFileText(dir + "/jvo_blob_ours8.bin") == test::ReadFileText(dir + "/jvo_blob_py8.bin"));

  // Reading it as UTF-16 through the record set's translation.
  TData data;
  std::string utf16(uniAfter, '\0');
  EXPECT_EQ(data.ReadBlob(blob, 0, 0, utf16.data(), false, true), uniAfter);
  EXPECT_TRUE(utf16 == test::ReadFileText(dir + "/jvo_blob_py16.bin"));
  blob->Free();

  // UTF-16 blob written in chunks that cut through units and pairs.
  std::string wide;
  {
    const String s = Utf8ToString(text);
    wide.assign(reinterpret_cast<const char*>(s.data()), s.size() * 2);
  }
  TBlob* wblob = new TBlob(true);
  WriteChunks(wblob, wide);
  wblob->AddCR();
  EXPECT_EQ(wblob->GetSize(), uniAfter);
  EXPECT_EQ(wblob->GetSizeAnsi(), ansiAfter);
  wblob->SaveToFile(dir + "/jvo_blob_ours16.bin");
  EXPECT_TRUE(test::ReadFileText(dir + "/jvo_blob_ours16.bin") == test::ReadFileText(dir + "/jvo_blob_py16.bin"));
  std::string utf8(ansiAfter, '\0');
  EXPECT_EQ(data.ReadBlob(wblob, 0, 0, utf8.data(), false, false), ansiAfter);
  EXPECT_TRUE(utf8 == test::ReadFileText(dir + "/jvo_blob_py8.bin"));
  wblob->Free();
  for (const char* name : {"jvo_blob_in.txt", "jvo_blob_py8.bin", "jvo_blob_py16.bin", "jvo_blob_ours8.bin",
                           "jvo_blob_ours16.bin", "jvo_blob_peer.py"})
    std::remove((dir + "/" + name).c_str());
}

}  // namespace
}  // namespace jvo
