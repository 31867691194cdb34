// Helpers shared by the crypto tests: hex, vector files, deterministic
// random inputs, cipher runs, and running the independent tools (through the
// test-support library, whose JVO_REQUIRE_* rule the peer tests use).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/hash_algorithm.h"
#include "crypto/symmetric_algorithm.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {

std::string Hex(const TBytes& b);
TBytes FromHex(const std::string& hex);
TBytes Ascii(const std::string& s);

// RspRecord: one "key = value" group of a NIST .rsp file, with its section
// ("ENCRYPT", "DECRYPT", "L = 20", ...) and the line where it starts.
struct RspRecord {
  std::string Section;
  int Line = 0;
  std::map<std::string, std::string> Fields;
  bool Has(const std::string& k) const { return Fields.count(k) != 0; }
  const std::string& operator[](const std::string& k) const { return Fields.at(k); }
};
std::vector<RspRecord> ReadRsp(const std::string& path);

// VectorPath: a file under ../shared/vectors.
std::string VectorPath(const std::string& relative);

// Rng: deterministic bytes for differential tests.
class Rng {
 public:
  explicit Rng(uint32_t seed) : FGen(seed) {}
  TBytes Bytes(size_t n);
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(FGen); }

 private:
  std::mt19937 FGen;
};

// MakeCipher: a new cipher of the class in the mode, keyed, with the IV set
// when iv is not empty.
std::shared_ptr<TSymmetricAlgorithm> MakeCipher(const TSymmetricAlgorithmClass* cls, TCipherMode mode,
                                                const TBytes& key, const TBytes& iv);
TBytes Encrypt(TSymmetricAlgorithm& c, TBytes data);
TBytes Decrypt(TSymmetricAlgorithm& c, TBytes data);

// TCpuTier: the dispatch levels every vector set runs through. Portable: no
// instruction-set path. Narrow: the 128-bit ones (AES-NI, PCLMULQDQ, the SHA
// extensions, BMI2). Wide: all the CPU has (AVX2, AVX-512, VAES and
// VPCLMULQDQ on 512-bit registers as well). Avx2: Wide without AVX-512, for
// the routines that have a path of each.
enum class TCpuTier { Portable, Narrow, Wide, Avx2 };
unsigned CpuTierMask(TCpuTier tier);
const char* CpuTierName(TCpuTier tier);
inline const TCpuTier kCpuTiers[] = {TCpuTier::Portable, TCpuTier::Narrow, TCpuTier::Wide};

// CpuPath: the instruction-set paths on or off (or limited to a tier) for
// the scope.
class CpuPath {
 public:
  explicit CpuPath(bool portable);
  explicit CpuPath(TCpuTier tier);
  ~CpuPath();
};

// NoteCpuPath: records (test property "cpu_path") and, when the CPU lacks
// the feature, prints which code an "Accelerated" instance really ran: on
// such a CPU it runs the portable code again, and the run says so.
void NoteCpuPath(bool portable, const std::string& feature, bool cpuHasIt);

// RunTool: runs a shell command with input on stdin (standard error
// discarded); returns stdout and sets ok to whether it exited 0.
TBytes RunTool(const std::string& command, const TBytes& input, bool* ok = nullptr);
// RunPython: runs a Python script with the python3 on PATH, as RunTool.
TBytes RunPython(const std::string& script, const TBytes& input, bool* ok = nullptr);

}  // namespace jvo::test
