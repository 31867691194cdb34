/*
 * Turns vector files and tool output into byte arrays and readable digests, runs ciphers over
 * whole buffers, and selects which instruction-set paths the crypto code may take. A vector test
 * resolves a file with VectorPath, splits it into records with ReadRsp, decodes fields with
 * FromHex and compares results through Hex. The CPU path choice goes through global setter calls
 * and not through the CpuPath object, which holds no state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "crypto/cpu_features.h"
#include "crypto_test_util.h"

namespace jvo::test {

std::string Hex(const TBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    // High nibble first, in lower case: 0x5a gives "5a". Tests compare this text directly with
    // expected digests, so the case matters.
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

TBytes FromHex(const std::string& hex) {
  TBytes out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex");
  };
  // Digits are taken in pairs, so "5a" gives 5 * 16 + 10 = 90. An empty string gives an empty
  // array, and a non-hex character in a pair throws.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(val(hex[i]) * 16 + val(hex[i + 1])));
  return out;
}

TBytes Ascii(const std::string& s) { return TBytes(s.begin(), s.end()); }

std::string VectorPath(const std::string& relative) {
  // Appended in place: GCC 12 reports a false -Warray-bounds on
  // std::string(literal) + "..." when this is inlined into a larger unit.
  std::string path = JVO_SHARED_DIR;
  path += "/vectors/";
  path += relative;
  return path;
}

std::vector<RspRecord> ReadRsp(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<RspRecord> out;
  std::string line, section;
  RspRecord cur;
  int lineNo = 0;
  auto flush = [&] {
    // Runs of blank lines or a heading with no fields before it add no record, since an empty
    // group is dropped here.
    if (!cur.Fields.empty()) out.push_back(cur);
    cur = RspRecord();
  };
  // Stripping '\r' lets a blank line in a CRLF file count as empty and so end its group.
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t i = s.find_first_not_of(" \t");
    return i == std::string::npos ? std::string() : s.substr(i);
  };
  while (std::getline(in, line)) {
    ++lineNo;
    line = trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      // The open group is closed before the section changes. For "[L = 20]" the ']' is at index 7,
      // so 6 characters from index 1 give "L = 20".
      flush();
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The first field fixes the group's section and line; a repeated key later in the group
    // overwrites the earlier value.
    if (cur.Fields.empty()) {
      cur.Section = section;
      cur.Line = lineNo;
    }
    cur.Fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  // Keeps the last group when no blank line follows it.
  flush();
  return out;
}

TBytes Rng::Bytes(size_t n) {
  TBytes b(n);
  // Each byte uses one generator step and keeps its low 8 bits, so Bytes(2) then Bytes(3) yields
  // the same sequence as Bytes(5).
  for (auto& x : b) x = static_cast<uint8_t>(FGen());
  return b;
}

std::shared_ptr<TSymmetricAlgorithm> MakeCipher(const TSymmetricAlgorithmClass* cls, TCipherMode mode,
                                                const TBytes& key, const TBytes& iv) {
  std::shared_ptr<TSymmetricAlgorithm> c = cls->Create();
  c->SetMode(mode);
  c->SetKey(key);
  if (!iv.empty()) c->SetIVValue(iv);
  return c;
}

TBytes Encrypt(TSymmetricAlgorithm& c, TBytes data) {
  // Works in place on the by-value copy, leaving the caller's data unchanged; the result has the
  // input's length.
  c.EncodeBuffer(data.data(), data.data(), static_cast<int32_t>(data.size()));
  return data;
}

TBytes Decrypt(TSymmetricAlgorithm& c, TBytes data) {
  c.DecodeBuffer(data.data(), data.data(), static_cast<int32_t>(data.size()));
  return data;
}

unsigned CpuTierMask(TCpuTier tier) {
  switch (tier) {
    case TCpuTier::Portable:
      return 0;
    case TCpuTier::Narrow:
      return kCpuAllFeatures & ~kCpuWideFeatures;
    case TCpuTier::Avx2:
      return kCpuAllFeatures & ~(cpuAvx512 | cpuVaes512);
    default:
      return kCpuAllFeatures;
  }
}

const char* CpuTierName(TCpuTier tier) {
  switch (tier) {
    case TCpuTier::Portable:
      return "Portable";
    case TCpuTier::Narrow:
      return "Narrow";
    case TCpuTier::Avx2:
      return "Avx2";
    default:
      return "Wide";
  }
}

CpuPath::CpuPath(bool portable) { SetCpuFeaturesDisabled(portable); }
CpuPath::CpuPath(TCpuTier tier) { SetCpuFeatureMask(CpuTierMask(tier)); }
// The earlier setting is not saved, so scopes must not be nested: the end of an inner one also
// resets the outer one's choice.
CpuPath::~CpuPath() { SetCpuFeaturesDisabled(false); }

void NoteCpuPath(bool portable, const std::string& feature, bool cpuHasIt) {
  // Tested first, so a run that asked for portable code prints no note even on a CPU without the
  // feature.
  if (portable) {
    ::testing::Test::RecordProperty("cpu_path", "portable");
  } else if (cpuHasIt) {
    ::testing::Test::RecordProperty("cpu_path", "accelerated (" + feature + ")");
  } else {
    ::testing::Test::RecordProperty("cpu_path", "portable: the CPU lacks " + feature);
    std::printf("[   NOTE   ] this CPU lacks %s: the accelerated path is not tested here, the portable one runs again\n",
                feature.c_str());
  }
}

TBytes RunTool(const std::string& command, const TBytes& input, bool* ok) {
  int status = -1;
  // The parentheses make the redirection cover the whole command: in "a | b" it would otherwise
  // apply to b alone.
  const std::string out = RunCommand("(" + command + ") 2>/dev/null", std::string(input.begin(), input.end()), &status);
  if (ok) *ok = status == 0;
  return TBytes(out.begin(), out.end());
}

TBytes RunPython(const std::string& script, const TBytes& input, bool* ok) {
  int status = -1;
  const std::string out = RunPythonScript(script, std::string(input.begin(), input.end()), &status);
  if (ok) *ok = status == 0;
  return TBytes(out.begin(), out.end());
}

}  // namespace jvo::test
