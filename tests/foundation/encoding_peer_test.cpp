// Text conversions against Python's codecs (python3): random UTF-16
// with surrogates cut at every length, random and damaged UTF-8, and the
// Windows code pages (every byte and BMP character of the single-byte ones,
// every valid sequence of the double-byte ones, random text of both).
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "foundation/code_page.h"
#include "foundation/encoding.h"
#include "foundation/utf8_buffers.h"
#include "peer_tools.h"

namespace jvo {
namespace {

using test::FromHex;
using test::ToHex;

// One request per line; one answer line per request.
//   u16to8 HEX        UTF-16LE -> UTF-8, an unpaired surrogate -> U+FFFD
//   u8to16 HEX        UTF-8 -> UTF-16LE, errors replaced (maximal subparts)
//   enc CODEC HEX     UTF-16LE -> CODEC bytes, errors -> '?'
//   dec CODEC HEX     CODEC bytes -> UTF-16LE, errors -> U+FFFD
//   table CODEC       every valid 1- and 2-byte sequence: "bytes:utf16le,..."
constexpr const char* kOracle = R"PY(
import codecs, sys
codecs.register_error('fffd', lambda e: (b'\xef\xbf\xbd' * (e.end - e.start), e.end))
def u16(h): return bytes.fromhex(h).decode('utf-16-le', 'surrogatepass')
def out16(s): return s.encode('utf-16-le', 'surrogatepass').hex()
with open(sys.argv[1]) as fin, open(sys.argv[2], 'w') as fout:
    for line in fin:
        p = line.split()
        op = p[0]
        h = (p[1:] if op in ('u16to8', 'u8to16') else p[2:] if op in ('enc', 'dec') else [''])
        h = h[0] if h else ''
        if op == 'u16to8':
            r = u16(h).encode('utf-8', 'fffd').hex()
        elif op == 'u8to16':
            r = out16(bytes.fromhex(h).decode('utf-8', 'replace'))
        elif op == 'enc':
            r = u16(h).encode(p[1], 'replace').hex()
        elif op == 'dec':
            r = out16(bytes.fromhex(h).decode(p[1], 'replace'))
        elif op == 'table':
            items = []
            for b in range(256):
                seqs = [bytes([b])] + [bytes([b, t]) for t in range(0x40, 0x100)]
                for s in seqs:
                    try:
                        c = s.decode(p[1])
                    except UnicodeDecodeError:
                        continue
                    if len(c) == 1:
                        items.append(s.hex() + ':' + out16(c))
            r = ','.join(items)
        fout.write(r + '\n')
)PY";

class EncodingPeer : public testing::Test {
 protected:
  void SetUp() override {
    JVO_REQUIRE_PYTHON();
  }
  void Ask(const std::string& request) { FRequests.push_back(request); }
  // Run: the answers, one per request, in order.
  std::vector<std::string> Run() {
    test::TScratchDir dir;
    std::ofstream(dir.Path("oracle.py")) << kOracle;
    {
      std::ofstream in(dir.Path("in"));
      for (const auto& r : FRequests) in << r << '\n';
    }
    // Built by appending: "'" + test::Python() makes GCC 12 at -O3 warns falsely of an out-of-bounds copy.
    const int rc = test::RunShell(std::string("'").append(test::Python()) + "' '" + dir.Path("oracle.py") + "' '" +
                                  dir.Path("in") + "' '" + dir.Path("out") + "'");
    EXPECT_EQ(rc, 0);
    std::vector<std::string> answers;
    std::ifstream out(dir.Path("out"));
    for (std::string line; std::getline(out, line);) answers.push_back(line);
    EXPECT_EQ(answers.size(), FRequests.size());
    answers.resize(FRequests.size());
    FRequests.clear();
    return answers;
  }

  std::vector<std::string> FRequests;
};

// RandomUtf16: a mix of ASCII, other BMP letters, CJK, surrogate pairs and
// unpaired halves of both kinds.
String RandomUtf16(std::mt19937& rng, size_t length, const std::vector<char16_t>& pool) {
  String s;
  while (s.size() < length) {
    const unsigned kind = rng() % 20;
    if (kind < 6) {
      s.push_back(static_cast<char16_t>(0x20 + rng() % 0x5F));
    } else if (kind < 10 && !pool.empty()) {
      s.push_back(pool[rng() % pool.size()]);
    } else if (kind < 12) {
      s.push_back(static_cast<char16_t>(0x4E00 + rng() % 0x5000));
    } else if (kind < 15) {
      const uint32_t cp = 0x10000 + rng() % 0x100000;
      s.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      s.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else if (kind == 15) {
      s.push_back(static_cast<char16_t>(0xD800 + rng() % 0x400));  // unpaired high
    } else if (kind == 16) {
      s.push_back(static_cast<char16_t>(0xDC00 + rng() % 0x400));  // unpaired low
    } else {
      char16_t u;
      do u = static_cast<char16_t>(rng()); while (u >= 0xD800 && u <= 0xDFFF);
      s.push_back(u);
    }
  }
  return s;
}

TEST_F(EncodingPeer, Utf16ToUtf8CutAtEveryLength) {
  std::mt19937 rng(1);
  std::vector<String> inputs;
  for (int i = 0; i < 40; ++i) {
    const String s = RandomUtf16(rng, 48, {u'\u00e9', u'\u0416', u'\u20ac', u'\uffff', u'\ufffe', u'\0'});
    for (size_t n = 0; n <= s.size(); ++n) inputs.push_back(s.substr(0, n));
  }
  for (const auto& s : inputs) Ask("u16to8 " + ToHex(s));
  const auto answers = Run();
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(ToHex(inputs[i]));
    const UTF8String mine = UnicodeToUtf8String(inputs[i]);
    ASSERT_EQ(test::ToHex(reinterpret_cast<const uint8_t*>(mine.data()), mine.size()), answers[i]);
    ASSERT_EQ(ToHex(Encoding::UTF8()->GetBytes(StringView(inputs[i]))), answers[i]);
    // The bounded form with room to spare gives the same bytes plus a zero.
    std::string buf(inputs[i].size() * 3 + 1, '\x7f');
    const uint32_t n = UnicodeToUtf8Buf(buf.data(), static_cast<uint32_t>(buf.size()), inputs[i].data(),
                                        static_cast<int>(inputs[i].size()));
    ASSERT_EQ(n, inputs[i].empty() ? 0u : mine.size() + 1);
    // UTF-16 both orders: the units as they are.
    const TBytes le = Encoding::Unicode()->GetBytes(StringView(inputs[i]));
    ASSERT_EQ(Encoding::Unicode()->GetString(le), inputs[i]);
    // Big-endian decoding turns every unit after a zero unit into zero.
    String zeroTail = inputs[i];
    if (const size_t z = zeroTail.find(u'\0'); z != String::npos) std::fill(zeroTail.begin() + z, zeroTail.end(), u'\0');
    ASSERT_EQ(Encoding::BigEndianUnicode()->GetString(Encoding::BigEndianUnicode()->GetBytes(StringView(inputs[i]))),
              zeroTail);
  }
}

TEST_F(EncodingPeer, Utf8ToUtf16OfDamagedTextCutAtEveryLength) {
  std::mt19937 rng(2);
  std::vector<std::string> inputs;
  for (int i = 0; i < 60; ++i) {
    const UTF8String clean = UnicodeToUtf8String(RandomUtf16(rng, 24, {u'\u00e9', u'\u0416', u'\u20ac'}));
    std::string s = clean;
    const int damage = static_cast<int>(rng() % 4);
    for (int d = 0; d < damage && !s.empty(); ++d) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(0x80 + rng() % 0x80); break;  // any high byte
        case 1: s.erase(at, 1); break;                                    // cut a sequence
        case 2: s.insert(at, 1, static_cast<char>(rng())); break;
        default: {
          // Classic ill-formed forms: overlong, surrogate, beyond U+10FFFF.
          static const char* forms[] = {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80"};
          s.insert(at, forms[rng() % 5]);
        }
      }
    }
    for (size_t n = 0; n <= s.size(); ++n) inputs.push_back(s.substr(0, n));
  }
  for (const auto& s : inputs) Ask("u8to16 " + test::ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  const auto answers = Run();
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(test::ToHex(reinterpret_cast<const uint8_t*>(inputs[i].data()), inputs[i].size()));
    ASSERT_EQ(ToHex(Utf8ToUnicodeString(inputs[i])), answers[i]);
    ASSERT_EQ(ToHex(Encoding::UTF8()->GetString(TBytes(inputs[i].begin(), inputs[i].end()))), answers[i]);
  }
}

const std::pair<uint32_t, const char*> kSingleByte[] = {{874, "cp874"},   {1250, "cp1250"}, {1251, "cp1251"},
                                                        {1252, "cp1252"}, {1253, "cp1253"}, {1254, "cp1254"},
                                                        {1255, "cp1255"}, {1256, "cp1256"}, {1257, "cp1257"},
                                                        {1258, "cp1258"}};
const std::pair<uint32_t, const char*> kDoubleByte[] = {{932, "cp932"}, {936, "gbk"}, {949, "cp949"}};

TEST_F(EncodingPeer, SingleByteCodePagesEveryByteAndEveryBmpCharacter) {
  for (const auto& [cp, codec] : kSingleByte) {
    SCOPED_TRACE(codec);
    TBytes all(256);
    for (int b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
    Ask(std::string("dec ") + codec + " " + ToHex(all));
    String bmp;
    for (uint32_t u = 0; u < 0x10000; ++u)
      if (u < 0xD800 || u > 0xDFFF) bmp.push_back(static_cast<char16_t>(u));
    Ask(std::string("enc ") + codec + " " + ToHex(bmp));
    const auto answers = Run();
    EXPECT_EQ(ToHex(CodePageToUnicode(cp, all.data(), all.size())), answers[0]);
    EXPECT_EQ(ToHex(UnicodeToCodePage(cp, bmp.data(), bmp.size())), answers[1]);
  }
}

TEST_F(EncodingPeer, DoubleByteCodePagesEveryValidSequence) {
  for (const auto& [cp, codec] : kDoubleByte) {
    SCOPED_TRACE(codec);
    Ask(std::string("table ") + codec);
    const auto answers = Run();
    std::stringstream items(answers[0]);
    int checked = 0;
    for (std::string item; std::getline(items, item, ',');) {
      const size_t colon = item.find(':');
      const TBytes bytes = FromHex(item.substr(0, colon));
      const std::string expected = item.substr(colon + 1);
      ASSERT_EQ(ToHex(CodePageToUnicode(cp, bytes.data(), bytes.size())), expected) << item;
      ++checked;
    }
    EXPECT_GT(checked, 9000);
  }
}

// Where a character has two codes in a double-byte code page, Windows and
// glibc pick one and Python's tables may pick the other (code page 932: the
// IBM extension rows FA-FC against the NEC-selected rows ED-EE), so an
// encoding agrees with the oracle when the oracle decodes both byte strings
// to the same text. A few characters have a code on Windows that Python's
// tables lack (it writes '?'): the euro sign's 0x80 of code page 936, and
// three best-fit codes of code page 932 that glibc's CP932 shares.
bool IsWindowsOnlyCode(uint32_t cp, char16_t u, const TBytes& mine) {
  if (cp == 936) return u == 0x20AC && mine == TBytes{0x80};
  return cp == 932 && ((u == 0x00A5 && mine == TBytes{0x5C}) || (u == 0x203E && mine == TBytes{0x7E}) ||
                       (u == 0x2014 && mine == TBytes{0x81, 0x5C}));
}

TEST_F(EncodingPeer, DoubleByteCodePagesEncodeEveryBmpCharacterAndRandomText) {
  for (const auto& [cp, codec] : kDoubleByte) {
    SCOPED_TRACE(codec);
    const Encoding* enc = Encoding::GetEncoding(cp);
    std::vector<char16_t> bmp;
    for (uint32_t u = 0; u < 0x10000; ++u)
      if (u < 0xD800 || u > 0xDFFF) bmp.push_back(static_cast<char16_t>(u));
    for (char16_t u : bmp) Ask(std::string("enc ") + codec + " " + ToHex(StringView(&u, 1)));
    const auto theirs = Run();
    std::vector<size_t> differing;
    for (size_t i = 0; i < bmp.size(); ++i) {
      const TBytes mine = UnicodeToCodePage(cp, &bmp[i], 1);
      if (ToHex(mine) != theirs[i] && !IsWindowsOnlyCode(cp, bmp[i], mine)) differing.push_back(i);
    }
    for (size_t i : differing) Ask(std::string("dec ") + codec + " " + ToHex(UnicodeToCodePage(cp, &bmp[i], 1)));
    const auto decodedMine = Run();
    for (size_t k = 0; k < differing.size(); ++k) {
      const char16_t u = bmp[differing[k]];
      ASSERT_EQ(decodedMine[k], ToHex(StringView(&u, 1))) << "U+" << std::hex << int(u);
    }
    if (cp != 932) {
      EXPECT_TRUE(differing.empty());
    }

    // Random text with characters of the code page, others and unpaired
    // surrogates, cut at every length: the oracle reads back the same text
    // from our bytes as from its own; then the oracle's bytes decoded here.
    std::mt19937 rng(cp);
    std::vector<char16_t> pool;
    while (pool.size() < 200) {
      const size_t i = rng() % bmp.size();
      if (theirs[i] != "3f") pool.push_back(bmp[i]);  // a character of the code page
    }
    std::vector<String> inputs;
    for (int i = 0; i < 30; ++i) {
      const String s = RandomUtf16(rng, 40, pool);
      for (size_t n = 0; n <= s.size(); ++n) inputs.push_back(s.substr(0, n));
    }
    for (const auto& s : inputs) Ask(std::string("enc ") + codec + " " + ToHex(s));
    const auto encoded = Run();
    for (size_t i = 0; i < inputs.size(); ++i) {
      Ask(std::string("dec ") + codec + " " + ToHex(enc->GetBytes(StringView(inputs[i]))));
      Ask(std::string("dec ") + codec + " " + encoded[i]);
    }
    const auto texts = Run();
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(ToHex(inputs[i]));
      ASSERT_EQ(texts[2 * i], texts[2 * i + 1]);
      ASSERT_EQ(ToHex(enc->GetString(FromHex(encoded[i]))), texts[2 * i + 1]);
    }
  }
}

}  // namespace
}  // namespace jvo
