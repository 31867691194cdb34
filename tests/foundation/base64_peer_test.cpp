// Base64 against coreutils base64 on random buffers up to 200,000 bytes,
// through the array and the stream paths.
#include <gtest/gtest.h>

#include <random>

#include "foundation/base64.h"
#include "peer_tools.h"

namespace jvo {
namespace {

using test::ReadFile;
using test::RunShell;
using test::TScratchDir;
using test::WriteFile;

TEST(Base64Peer, AgreesWithCoreutilsBothWaysOnRandomBuffers) {
  JVO_REQUIRE_TOOL("base64");
  TScratchDir dir;
  std::mt19937 rng(20261212);
  std::vector<size_t> sizes{0, 1, 2, 3, 4, 5, 56, 57, 58, 65534, 65535, 65536, 65537, 131070, 199999, 200000};
  for (int i = 0; i < 8; ++i) sizes.push_back(rng() % 200001);
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    TBytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string raw = dir.Path("raw"), flat = dir.Path("flat"), wrapped = dir.Path("wrapped");
    WriteFile(raw, data);
    ASSERT_EQ(RunShell("base64 -w 0 '" + raw + "' > '" + flat + "' && base64 '" + raw + "' > '" + wrapped + "'"), 0);
    const TBytes expected = ReadFile(flat);

    // Encoding: array and stream.
    EXPECT_EQ(TBase64::Encode(data), expected);
    TBytesStream in(data), out;
    TBase64::Encode(&in, &out);
    EXPECT_EQ(out.Bytes(), expected);

    // Decoding the tool's wrapped text (76 characters and LF per line).
    const TBytes wrappedText = ReadFile(wrapped);
    EXPECT_EQ(TBase64::Decode(wrappedText), data);
    TBytesStream textIn(wrappedText), decoded;
    TBase64::Decode(&textIn, &decoded);
    EXPECT_EQ(decoded.Bytes(), data);

    // The tool decodes our text.
    WriteFile(flat, TBase64::Encode(data));
    ASSERT_EQ(RunShell("base64 -d '" + flat + "' > '" + raw + ".back'"), 0);
    EXPECT_EQ(ReadFile(raw + ".back"), data);
  }
}

}  // namespace
}  // namespace jvo
