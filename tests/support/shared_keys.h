// Keys that many tests of a build tree share. Generating an RSA-2048 key
// costs openssl a good fraction of a CPU second, and dozens of tests only
// need some key to make their own certificate from, so each kind is made
// once per build tree (by openssl, on the first test that asks) and reused.
// A test whose point is a particular key, or one that must differ from
// another in the same test, asks for a second kind or makes its own.
#pragma once

#include <string>

namespace jvo::test {

// SharedKey: the path of the key of this kind, generated on first use.
// Kinds: "rsa2048" and the distinct "rsa2048-a", "rsa2048-b", "rsa2048-c"
// (e.g. for the levels of a chain), "p256", "dsa2048" (q of 256 bits) and
// "dsa1024-160". The folder is
// $JVO_TEST_KEY_DIR when set, else keys/ below the build tree's Testing/.
// Raises std::runtime_error for an unknown kind or when openssl fails.
std::string SharedKey(const std::string& kind);

// SharedSelfSignedCert: a certificate for CN=localhost (DNS:localhost,
// IP:127.0.0.1) signed by SharedKey(kind), made once per test process in
// its scratch folder.
std::string SharedSelfSignedCert(const std::string& kind);

}  // namespace jvo::test
