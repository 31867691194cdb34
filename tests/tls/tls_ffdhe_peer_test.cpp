// The RFC 7919 primes against OpenSSL's named groups (read through
// python3-cryptography).
#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/process.h"
#include "tls/tls_options.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

// Has openssl generate the five RFC 7919 parameter sets, prints their primes in hex through a
// Python script, and compares them line by line with the library's own.
TEST(FfdhePeer, PrimesEqualOpenSslGroups) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  const char* script = R"(
import subprocess
from cryptography.hazmat.primitives.serialization import load_pem_parameters
for bits in (2048, 3072, 4096, 6144, 8192):
    pem = subprocess.run(['openssl', 'genpkey', '-genparam', '-algorithm', 'DH', '-pkeyopt', 'group:ffdhe%d' % bits],
                         capture_output=True, check=True).stdout
    print('%x' % load_pem_parameters(pem).parameter_numbers().p)
)";
  int status = 0;
  const std::vector<std::string> lines = SplitLines(RunPythonScript(script, "", &status));
  ASSERT_EQ(status, 0);
  // Must stop the test here, because the loop below indexes five lines.
  ASSERT_EQ(lines.size(), 5u);
  // The index follows the script's order, 0 for ffdhe2048 up to 4 for ffdhe8192. These primes have
  // their top bits set, so "%x" drops no leading zero.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Hex(GetFfdheGroupPrime(i).GetBytes()), lines[static_cast<size_t>(i)]) << i;
}

}  // namespace
}  // namespace jvo::test
