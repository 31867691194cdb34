// Large trust files against the login's clock, in a dbxsql process of their
// own (its peak memory is the kernel's count for that process alone): a
// trust file near the 16 MiB cap, of copies of a CA whose subject holds
// 8,000 names or of some 14,000 ordinary CA certificates, with the root that
// issued the server's certificate last, logs in well within Connection
// Timeout and without decoding the certificates no chain needs (a few MB
// over a login with a trust file of the root alone). When the server's
// chain does name the large CA as its issuer, the work ends at the
// time-out.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "dbxsql_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// The fixtures: root.pem (an RSA root), server.pem / server.key (a server
// certificate for localhost it issued), big_ca.pem (a CA whose subject holds
// 8,000 RDNs), small_ca.pem (an ordinary CA), big_leaf.pem (a certificate
// for localhost that names the big CA as its issuer) and the trust files,
// each within the 16 MiB cap: big_trust.pem (copies of the big CA, up to
// 64, then the root), many_trust.pem (up to 14,000 small CAs, then the
// root) and issuer_trust.pem (big CAs only).
constexpr const char* kMakeFixtures = R"PY(
import datetime, os, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID
d = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)
def name(*cns):
    return x509.Name([x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COMMON_NAME, c)]) for c in cns])
def cert(subject, issuer, pub, key, ca, sans=()):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(pub)
         .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), True))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(s) for s in sans]), False)
    return b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)
def write(f, data):
    with open(os.path.join(d, f), "wb") as o:
        o.write(data)
root_key = rsa.generate_private_key(65537, 2048)
leaf_key = rsa.generate_private_key(65537, 2048)
big_key = ec.generate_private_key(ec.SECP256R1())
root_name, big_name = name("Trust Test Root"), name(*["rdn%d" % i for i in range(8000)])
root = cert(root_name, root_name, root_key.public_key(), root_key, True)
big = cert(big_name, big_name, big_key.public_key(), big_key, True)
small_key = ec.generate_private_key(ec.SECP256R1())
small = cert(name("Unrelated CA"), name("Unrelated CA"), small_key.public_key(), small_key, True)
write("root.pem", root)
write("server.pem", cert(name("localhost"), root_name, leaf_key.public_key(), root_key, False, ["localhost"]))
write("big_leaf.pem", cert(name("localhost"), big_name, leaf_key.public_key(), big_key, False, ["localhost"]))
write("server.key", leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
cap = 16 * 1024 * 1024
write("big_trust.pem", big * min(64, (cap - len(root)) // len(big)) + root)
write("many_trust.pem", small * min(14000, (cap - len(root)) // len(small)) + root)
write("issuer_trust.pem", big * min(64, cap // len(big)))
for f in ("big_trust.pem", "many_trust.pem", "issuer_trust.pem"):
    assert os.path.getsize(os.path.join(d, f)) <= 16 * 1024 * 1024, f
print(len(big), len(small))
)PY";

struct TMeasured {
  int Status = -1;
  std::string Out;
  double Seconds = 0;
  long PeakKb = 0;
};

// Measured: runs dbxsql (through /bin/sh, for the environment and the
// redirections) as a child of its own, its output in a file, and reports its
// exit status, wall time and peak resident memory (wait4's ru_maxrss).
TMeasured Measured(const std::string& Command, const std::string& OutFile) {
  TMeasured m;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", (Command + " >'" + OutFile + "' 2>&1").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    m.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.PeakKb = usage.ru_maxrss;
  }
  m.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.Out = ReadFileText(OutFile);
  return m;
}

TEST(DbxsqlTrustFilePeer, LargeTrustFilesLogInWithinTheTimeOutAndTheirMemory) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  TScratchDir dir("trustfile");
  int status = -1;
  WriteFile(dir.Path("make.py"), kMakeFixtures);
  const std::string made = RunCommand("'" + Python() + "' '" + dir.Path("make.py") + "' '" + dir.Path() + "'", &status);
  ASSERT_EQ(status, 0) << made;
  constexpr int kTimeoutSeconds = 20;
  const auto run = [&](const std::string& Trust, const std::string& Cert, const std::string& Batch, int Timeout) {
    TLoggedTestServer srv({"--encryption", "required", "--cert", dir.Path(Cert), "--key", dir.Path("server.key")});
    EXPECT_GT(srv.Port(), 0) << srv.Banner();
    return Measured("SSL_CERT_FILE='" + dir.Path(Trust) + "' DBXSQL_PASSWORD='Loopback#1' '" +
                        std::string(JVO_DBXSQL) + "' -S 'localhost," + std::to_string(srv.Port()) +
                        "' -U sa -o Encrypt=True -o 'Connection Timeout=" + std::to_string(Timeout) +
                        "' --tsv -e '" + Batch + "'",
                    dir.Path("out.txt"));
  };
  // The baseline: the root alone.
  const TMeasured base = run("root.pem", "server.pem", "SELECT 1 AS one", kTimeoutSeconds);
  ASSERT_EQ(base.Status, 0) << base.Out;
  for (const char* trust : {"big_trust.pem", "many_trust.pem"}) {
    SCOPED_TRACE(trust);
    const TMeasured m = run(trust, "server.pem", "SELECT 1 AS one", kTimeoutSeconds);
    std::printf("%s: %.2f s, peak %ld kB (the root alone: %.2f s, %ld kB)\n", trust, m.Seconds, m.PeakKb,
                base.Seconds, base.PeakKb);
    EXPECT_EQ(m.Status, 0) << m.Out;
    EXPECT_EQ(m.Out.rfind("one\n1\n", 0), 0u) << m.Out;
    // openssl takes 1.6 s and 153 MB for the file of big CAs; decoding
    // every certificate of it took 2.75 GB and 7 s per login.
    EXPECT_LT(m.Seconds, kTimeoutSeconds);
    EXPECT_LT(m.PeakKb - base.PeakKb, 256 * 1024) << "peak " << m.PeakKb << " kB, baseline " << base.PeakKb << " kB";
  }
  // The server's chain names the large CA: its 64 copies are decoded as
  // the path needs them, until the login's time-out ends the work.
  const TMeasured hostile = run("issuer_trust.pem", "big_leaf.pem", "SELECT 1 AS one", 2);
  std::printf("issuer_trust.pem: %.2f s, peak %ld kB: %s\n", hostile.Seconds, hostile.PeakKb, hostile.Out.c_str());
  EXPECT_NE(hostile.Status, 0) << hostile.Out;
  EXPECT_LT(hostile.Seconds, 2 + 10.0) << hostile.Out;
}

}  // namespace
}  // namespace jvo::test
