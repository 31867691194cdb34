#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/stream.h"

namespace jvo {
namespace {

TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, EncodesTheTextbookTable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"M", "TQ=="},         {"Ma", "TWE="},         {"Man", "TWFu"},
               {"f", "Zg=="},    {"fo", "Zm8="},        {"foo", "Zm9v"},        {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(S(TBase64::Encode(B(c.in))), c.out);
    EXPECT_EQ(S(TBase64::Decode(B(c.out))), c.in);
  }
}

TEST(Base64, DecodeSkipsForeignBytesStopsAtPaddingAndAcceptsMissingPadding) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"TWE=", "Ma"},
      {"TWE", "Ma"},                     // no padding
      {"T W\r\nF\tu", "Man"},            // blanks and line breaks between letters
      {"TWFu=TWFu", "Man"},              // everything after "=" is ignored
      {"TQ", "M"},                       // 12 bits: one whole byte
      {"T", ""},                         // 6 bits: no whole byte
      {"\x80\xffTWFu\xc3\xa9", "Man"},   // codes of 128 and above are skipped
      {"=TWFu", ""},
      {"!!!!", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(S(TBase64::Decode(B(c.in))), c.out);
  }
}

TEST(Base64, RangeFormsUseOnlyTheRangeAndRejectRangesOutsideTheData) {
  const TBytes data = B("xxTWFuyy");
  EXPECT_EQ(S(TBase64::Decode(data, 2, 4)), "Man");
  EXPECT_EQ(S(TBase64::Encode(B("xManx"), 1, 3)), "TWFu");
  EXPECT_TRUE(TBase64::Decode(data, 8, 0).empty());
  for (auto [offset, count] : {std::pair{-1, 2}, {0, -1}, {7, 2}, {9, 0}, {0x7fffffff, 0x7fffffff}}) {
    SCOPED_TRACE(testing::Message() << offset << "," << count);
    try {
      TBase64::Decode(data, offset, count);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Invalid input arguments");
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
    EXPECT_THROW(TBase64::Encode(data, offset, count), Exception);
  }
}

TEST(Base64, InternalDecodeReportsCompleteGroupsAndTheUnfinishedRest) {
  // "TWFuTW" : one complete group, then two characters of the next.
  const TBytes in = B("TWFuTW");
  TBytes out(8, 0xAA);
  int outCount = -1, unread = -1;
  bool finished = false;
  TBase64::InternalDecode(in, 0, 6, out, 2, outCount, unread, finished);
  EXPECT_EQ(outCount, 3);
  EXPECT_EQ(unread, 2);
  EXPECT_FALSE(finished);
  EXPECT_EQ(S(TBytes(out.begin() + 2, out.begin() + 5)), "Man");
  // The same input, finished: the partial group's byte counts.
  finished = true;
  TBase64::InternalDecode(in, 0, 6, out, 0, outCount, unread, finished);
  EXPECT_EQ(outCount, 4);
  EXPECT_EQ(out[3], 'M');
  // A padding character finishes.
  finished = false;
  TBase64::InternalDecode(B("TWE=QUJD"), 0, 8, out, 0, outCount, unread, finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(outCount, 2);
}

TBytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  TBytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(Base64, StreamPathsEqualTheArrayPathsAcrossChunkBoundaries) {
  // 200000 bytes: four chunks of 65535 input bytes on the encode side; the
  // decode side meets chunk boundaries inside four-character groups.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65534}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(n);
    const TBytes data = RandomBytes(n, static_cast<uint32_t>(n));
    const TBytes text = TBase64::Encode(data);
    TBytesStream in(data), out;
    TBase64::Encode(&in, &out);
    EXPECT_EQ(out.Bytes(), text);

    TBytesStream textIn(text), decoded;
    TBase64::Decode(&textIn, &decoded);
    EXPECT_EQ(decoded.Bytes(), data);
  }
}

TEST(Base64, StreamDecodeMatchesArrayDecodeWithLineBreaksEverywhere) {
  const TBytes data = RandomBytes(100000, 7);
  const TBytes plain = TBase64::Encode(data);
  // Line breaks every 3 characters: no chunk boundary falls on a group end.
  TBytes text;
  for (size_t i = 0; i < plain.size(); ++i) {
    text.push_back(plain[i]);
    if (i % 3 == 2) text.insert(text.end(), {'\r', '\n'});
  }
  TBytesStream in(text), out;
  TBase64::Decode(&in, &out);
  EXPECT_EQ(out.Bytes(), data);
  EXPECT_EQ(TBase64::Decode(text), data);
}

TEST(Base64, StreamDecodeMakesProgressThroughChunksWithoutAWholeGroup) {
  // Two alphabet characters, then more than a whole chunk of skipped bytes,
  // then the rest of the group: no chunk holds a complete group.
  TBytes text = B("TW");
  text.insert(text.end(), 3 * 65535, '\n');
  const TBytes tail = B("FuTWE=");
  text.insert(text.end(), tail.begin(), tail.end());
  TBytesStream in(text), out;
  TBase64::Decode(&in, &out);
  EXPECT_EQ(S(out.Bytes()), "ManMa");
}

TEST(Base64, StreamDecodeStopsAtPaddingAndTrimsTheOutputStream) {
  TBytesStream in(B("TWFu=garbage")), out(B("0123456789"));
  TBase64::Decode(&in, &out);
  EXPECT_EQ(S(out.Bytes()), "Man");  // the old longer contents are cut
}

TEST(Base64, StreamFormsRejectMissingOrSharedStreams) {
  TBytesStream a, b;
  for (auto [in, out] : {std::pair<TStream*, TStream*>{nullptr, &b}, {&a, nullptr}, {&a, &a}}) {
    try {
      TBase64::Encode(in, out);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Invalid input arguments");
    }
    EXPECT_THROW(TBase64::Decode(in, out), Exception);
  }
}

// A stream whose size says more than it can deliver: the short read surfaces
// as a stream error.
class ShortStream : public TBytesStream {
 public:
  using TBytesStream::TBytesStream;
  int64_t GetSize() override { return TBytesStream::GetSize() + 10; }
};

TEST(Base64, ShortReadRaisesStreamError) {
  ShortStream in(B("abc"));
  TBytesStream out;
  EXPECT_THROW(TBase64::Encode(&in, &out), EStreamError);
}

}  // namespace
}  // namespace jvo
