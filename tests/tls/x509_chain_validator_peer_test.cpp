// The handshake's own certificate check (no validator given): the CA
// certificate of the options is the one anchor, the revocation event is
// asked for the lists, and without an anchor every server is untrusted.
// Against openssl s_server with its self-signed certificate, and on the
// chains of tests/pki/x509_peer.py.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "pki/x509_crl.h"
#include "pki/x509_server_check.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "exports/resident_peak.h"
#include "support/shared_keys.h"
#include "tls/x509_chain_validator.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

std::string Message(TTlsConnection& Conn) {
  try {
    Conn.Channel().Connect();
    return "no error";
  } catch (const Exception& e) {
    return e.what();
  }
}

TEST(TlsDefaultValidator, CACertificateIsTheAnchor) {
  JVO_REQUIRE_TOOL("openssl");
  TScCertificate serverCert, otherCert;
  serverCert.ImportFromFile(Utf8ToString(TlsServerFiles().Cert));
  TScratchDir dir("tlsca");
  // Another key than the server's: a shared one of a second kind.
  RunShell("openssl req -x509 -new -key " + SharedKey("rsa2048-a") + " -out " + dir.Path("o.pem") +
           " -days 2 -subj /CN=other 2>/dev/null");
  otherCert.ImportFromFile(Utf8ToString(dir.Path("o.pem")));
  const struct {
    TScCertificate* CA;
    const char* Message;  // contained in the error
  } cases[] = {
      {&serverCert, "no error"},  // the self-signed server certificate is the anchor itself
      {nullptr, "not trusted"},
      {&otherCert, "not trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    TEchoServer server;
    ASSERT_TRUE(server.StartOpenSsl({"-tls1_2"}));
    TFixtureOptions o = FixtureOptions();
    o.Options->FTrustServerCertificate = false;
    o.Options->FCACertificate = c.CA;
    TTlsConnection conn(std::move(o.Options));
    ASSERT_TRUE(conn.ConnectTcp(server.Port()));
    const std::string message = Message(conn);
    EXPECT_NE(message.find(c.Message), std::string::npos) << message;
  }
}

struct TCrlSource {
  TCertificateRevocationList* List = nullptr;
  int Calls = 0;
  void OnRequest(TObject*, const TGeneralNames*, bool, TCertificateRevocationList*& Out) {
    ++Calls;
    Out = List;
  }
};

TEST(TlsDefaultValidator, RevocationThroughTheEvent) {
  JVO_REQUIRE_TOOL("openssl");
  TScratchDir dir("tlscrl");
  int status = -1;
  // Built by appending: GCC 12 misreads the same chain of + as out of bounds.
  std::string command("/usr/bin/python3 '");
  command.append(JVO_SOURCE_DIR).append("/tests/pki/x509_peer.py' chains '").append(dir.Path()).append("'");
  RunCommand(command, &status);
  ASSERT_EQ(status, 0);
  TCertificateRevocationList crl;
  crl.ImportFromFile(Utf8ToString(dir.Path("int.crl.pem")));
  TScCertificate root;
  root.ImportFromFile(Utf8ToString(dir.Path("revoked_anchor.pem")));
  auto der = [&](const std::string& f) {
    TScCertificate c;
    c.ImportFromFile(Utf8ToString(dir.Path(f)));
    return c.GetRawData();
  };
  const struct {
    const char* Case;
    TScCertificateStatusSet Status;
  } cases[] = {
      {"revoked", StatusBit(csCertificateIsRevoked)},
      {"not_revoked", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    TCrlSource source{&crl};
    TX509ChainValidator validator(&root, TTlsCRLRequestEvent::Bind<&TCrlSource::OnRequest>(&source));
    TTlsServerCertificateContext context;  // no host name: no name check
    const std::string base = c.Case;
    const TTlsServerCertificateVerdict v = validator.Validate({der(base + "_0.pem"), der(base + "_1.pem")}, context);
    EXPECT_EQ(v.Status, c.Status);
    EXPECT_EQ(source.Calls, 1);
    EXPECT_FALSE(v.SelfIssued);
    ASSERT_TRUE(v.PublicKey);
  }
  // A self-issued server certificate: final {csOtherError, csUntrustedRoot}.
  TX509ChainValidator validator(&root, TTlsCRLRequestEvent());
  const TTlsServerCertificateVerdict v = validator.Validate({der("self_signed_leaf_0.pem")}, TTlsServerCertificateContext());
  EXPECT_EQ(v.Status, StatusBit(csOtherError) | StatusBit(csUntrustedRoot));
  EXPECT_TRUE(v.SelfIssued);
}

// The trust-file form on the whole server table of tests/pki/x509_peer.py:
// reading only the certificates of the trust file whose subject may stand
// on the path gives the statuses the check gives with every certificate of
// the file as an anchor. The file is read again when it changes at the same
// path (the root exchanged for one that may not serve TLS, then removed).
TEST(TlsTrustFileValidator, LazyAnchorsGiveTheStatusesOfTheWholeFile) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  TScratchDir dir("tlstrust");
  int status = -1;
  std::string command("/usr/bin/python3 '");
  command.append(JVO_SOURCE_DIR).append("/tests/pki/x509_peer.py' server '").append(dir.Path()).append("'");
  const std::string records = RunCommand(command, &status);
  ASSERT_EQ(status, 0);
  auto load = [&](const std::string& Files, std::vector<std::unique_ptr<TScCertificate>>& Owned) {
    TScCertificateList list;
    std::istringstream in(Files);
    for (std::string f; std::getline(in, f, ',');) {
      Owned.push_back(std::make_unique<TScCertificate>());
      Owned.back()->ImportFromFile(Utf8ToString(dir.Path(f)));
      list.push_back(Owned.back().get());
    }
    return list;
  };
  int cases = 0;
  for (const std::string& line : SplitLines(records)) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    if (f.size() != 7 || f[0] != "case") continue;
    SCOPED_TRACE(f[1]);
    std::vector<std::unique_ptr<TScCertificate>> owned;
    TScServerCheck check;
    check.HostName = Utf8ToString(f[5]);
    check.KeyUse = f[6] == "rsa" ? skKeyTransport : skSignature;
    std::vector<TBytes> chain;
    std::string whole, lazy;
    try {
      const TScCertificateList received = load(f[3], owned);
      for (TScCertificate* c : received) chain.push_back(c->GetRawData());
      check.Trusted = load(f[4], owned);
      whole = std::to_string(ComputeServerCertificateStatus(received, check));
    } catch (const EScError& e) {
      whole = e.what();
    }
    if (chain.empty()) continue;  // a certificate refused as it is read
    ++cases;
    TTlsServerCertificateContext context;
    context.KeyUse = check.KeyUse;
    try {
      TX509ChainValidator validator(check.HostName, dir.Path("srv_" + f[1] + "_anchor.pem"));
      lazy = std::to_string(validator.Validate(chain, context).Status);
    } catch (const EScError& e) {
      lazy = e.what();
    }
    EXPECT_EQ(lazy, whole);
  }
  EXPECT_GT(cases, 60);

  // One path, its contents changed.
  TScCertificate leaf, intermediate;
  leaf.ImportFromFile(Utf8ToString(dir.Path("srv_good_0.pem")));
  intermediate.ImportFromFile(Utf8ToString(dir.Path("srv_good_1.pem")));
  const std::vector<TBytes> chain{leaf.GetRawData(), intermediate.GetRawData()};
  const std::string trust = dir.Path("trust.pem");
  TTlsServerCertificateContext context;
  const auto verdict = [&] { return TX509ChainValidator(u"server.test", trust).Validate(chain, context).Status; };
  WriteFile(trust, ReadFileText(dir.Path("srv_good_anchor.pem")));
  EXPECT_EQ(verdict(), 0u);
  EXPECT_EQ(verdict(), 0u);
  WriteFile(trust, ReadFileText(dir.Path("srv_anchor_eku_client_only_anchor.pem")));
  EXPECT_EQ(verdict(), StatusBit(csInvalidKeyUsage));
  WriteFile(trust, ReadFileText(dir.Path("srv_good_anchor.pem")));
  EXPECT_EQ(verdict(), 0u);
  ASSERT_EQ(::unlink(trust.c_str()), 0);
  EXPECT_EQ(verdict(), StatusBit(csUntrustedRoot));
}

// The bounds of reading a trust file: the fixtures are a root, a server
// certificate for localhost it issued, big.pem (48 copies of a CA whose
// subject holds 6,000 names, then the root: some 15 MB) and many.pem
// (copies of an ordinary CA up to the 16 MiB cap, then the root).
constexpr const char* kMakeBoundsFixtures = R"PY(
import datetime, os, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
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
root_key, leaf_key, ca_key = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
root_name, big_name = name("Bounds Root"), name(*["rdn%d" % i for i in range(6000)])
root = cert(root_name, root_name, root_key.public_key(), root_key, True)
big = cert(big_name, big_name, ca_key.public_key(), ca_key, True)
small = cert(name("Unrelated CA"), name("Unrelated CA"), ca_key.public_key(), ca_key, True)
write("server.pem", cert(name("localhost"), root_name, leaf_key.public_key(), root_key, False, ["localhost"]))
write("big.pem", big * 48 + root)
write("many.pem", small * ((16 * 1024 * 1024 - len(root)) // len(small)) + root)
)PY";

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The trust file's deadline is looked at before each of its certificates
// (a 1 ms deadline on 48 large certificates ends after a fraction of the
// work of reading them all), and threads that log in together on a cold
// cache wait for one parse of the file (32 of them on a 16 MiB file: the
// memory and the work of about one parse, not 32).
TEST(TlsTrustFileValidator, TheDeadlineIsLookedAtForEachCertificateAndAColdFileIsParsedOnce) {
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  TScratchDir dir("trust_bounds");
  WriteFile(dir.Path("make.py"), kMakeBoundsFixtures);
  int status = -1;
  const std::string made =
      RunCommand("'" + Python() + "' '" + dir.Path("make.py") + "' '" + dir.Path() + "'", &status);
  ASSERT_EQ(status, 0) << made;
  TScCertificate leaf;
  leaf.ImportFromFile(Utf8ToString(dir.Path("server.pem")));
  const std::vector<TBytes> chain{leaf.GetRawData()};
  // A path of its own for each run: every run finds the cache cold.
  int copies = 0;
  const auto copy = [&](const std::string& Name) {
    const std::string path = dir.Path(std::to_string(++copies) + "_" + Name);
    WriteFile(path, ReadFileText(dir.Path(Name)));
    return path;
  };
  const auto validate = [&](const std::string& Trust, std::chrono::steady_clock::duration Within) {
    TTlsServerCertificateContext context;
    context.Deadline = std::chrono::steady_clock::now() + Within;
    try {
      return std::to_string(TX509ChainValidator(u"localhost", Trust).Validate(chain, context).Status);
    } catch (const EScError& e) {
      return std::string(e.what());
    }
  };

  // The whole of big.pem, then the same with 1 ms to do it in, beside a
  // file of its size that holds no certificate (what reading the bytes
  // costs).
  // (The least of three runs each: the first ones also fault the memory
  // the later ones reuse.)
  const std::string filler = dir.Path("filler.pem");
  WriteFile(filler, std::string(ReadFileText(dir.Path("big.pem")).size(), '\n'));
  double readCpu = 1e9, wholeCpu = 1e9, cutCpu = 1e9;
  std::string late;
  for (int run = 0; run < 3; ++run) {
    const std::string bytes = copy("filler.pem"), whole = copy("big.pem"), cut = copy("big.pem");
    double start = ThreadCpuSeconds();
    EXPECT_EQ(validate(bytes, std::chrono::minutes(1)), std::to_string(StatusBit(csUntrustedRoot)));
    readCpu = std::min(readCpu, ThreadCpuSeconds() - start);
    start = ThreadCpuSeconds();
    EXPECT_EQ(validate(whole, std::chrono::minutes(1)), "0");
    wholeCpu = std::min(wholeCpu, ThreadCpuSeconds() - start);
    start = ThreadCpuSeconds();
    late = validate(cut, std::chrono::milliseconds(1));
    cutCpu = std::min(cutCpu, ThreadCpuSeconds() - start);
  }
  std::printf("big.pem: %.3f s of CPU whole, %.3f s with a 1 ms deadline, %.3f s to read its bytes\n", wholeCpu,
              cutCpu, readCpu);
  EXPECT_NE(late.find("The time-out ended while the trust file"), std::string::npos) << late;
  // Reading every certificate before the deadline was looked at again
  // cost the whole (0.4 s past a 1 ms deadline); now a certificate's work
  // at most follows the bytes' reading. The bound is halfway between the
  // two: on a loaded machine the same work's thread CPU varies by a fifth
  // from run to run (a bound an eighth of the certificates' work above
  // the reading failed there once), while the fault costs the whole.
  EXPECT_LT(cutCpu, (readCpu + wholeCpu) / 2);

  // many.pem: one login's parse, then 32 at once on a cold copy.
  const std::string single = copy("many.pem");
  double start = ProcessCpuSeconds();
  EXPECT_EQ(validate(single, std::chrono::minutes(1)), "0");
  const double oneCpu = ProcessCpuSeconds() - start;
  const std::string shared = copy("many.pem");
  ASSERT_TRUE(ResetPeakResident());
  const long before = PeakResidentKiB();
  start = ProcessCpuSeconds();
  std::atomic<int> ready{0};
  std::vector<std::string> verdicts(32);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < verdicts.size(); ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < int(verdicts.size())) std::this_thread::yield();
      verdicts[i] = validate(shared, std::chrono::minutes(1));
    });
  for (std::thread& t : threads) t.join();
  const double allCpu = ProcessCpuSeconds() - start;
  const long grown = PeakResidentKiB() - before;
  std::printf("many.pem: %.3f s of CPU for one login, %.3f s for 32 at once; peak %ld kB over %ld kB\n", oneCpu,
              allCpu, grown, before);
  for (const std::string& v : verdicts) EXPECT_EQ(v, "0");
  // Each parsing it whole took 32 times the memory (1 GB) and the work.
  EXPECT_LT(grown, 160 * 1024);
  EXPECT_LT(allCpu, 8 * oneCpu + 1.0);
}

}  // namespace
}  // namespace jvo::test
