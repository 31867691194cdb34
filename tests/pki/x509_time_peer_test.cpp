// Certificate times against the clock in UTC, whatever the process's time
// zone: chains whose server certificate expired half an hour ago, becomes
// valid in half an hour, is valid until 9999-12-31 23:59:59 or simply
// valid, under a root valid until 9999-12-31 23:59:59, judged under time
// zones west and east of UTC, with summer time, and one whose summer time
// ended ten minutes before the run (local clocks repeat the last hour),
// each against openssl verify's verdict on the same files.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pki/x509_certificate.h"
#include "pki/x509_server_check.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

// The fixtures: root.pem (notAfter 99991231235959Z) and the server
// certificates for localhost it issued, one per case.
constexpr const char* kMakeFixtures = R"PY(
import datetime, os, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
d = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
end_of_time = datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc)
def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def write(f, c):
    with open(os.path.join(d, f), "wb") as o:
        o.write(c.public_bytes(serialization.Encoding.PEM))
root_key, leaf_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
root = (x509.CertificateBuilder().subject_name(name("Time Root")).issuer_name(name("Time Root"))
        .public_key(root_key.public_key()).serial_number(1)
        .not_valid_before(now - datetime.timedelta(days=2)).not_valid_after(end_of_time)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(root_key, hashes.SHA256()))
write("root.pem", root)
cases = {
    "expired_half_an_hour_ago": (now - datetime.timedelta(days=1), now - datetime.timedelta(minutes=30)),
    "valid_in_half_an_hour": (now + datetime.timedelta(minutes=30), now + datetime.timedelta(days=1)),
    "valid_until_9999": (now - datetime.timedelta(days=1), end_of_time),
    "valid": (now - datetime.timedelta(days=1), now + datetime.timedelta(days=1)),
}
for n, (before, after) in cases.items():
    write(n + ".pem", x509.CertificateBuilder().subject_name(name("localhost")).issuer_name(name("Time Root"))
          .public_key(leaf_key.public_key()).serial_number(2).not_valid_before(before).not_valid_after(after)
          .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), False)
          .sign(root_key, hashes.SHA256()))
    print(n)
)PY";

// FoldZone: a POSIX TZ string of a zone one hour ahead of UTC in summer
// whose summer time ended ten minutes ago (the summer time began at the
// start of the year), so the hour before now is repeated on its clocks.
std::string FoldZone() {
  // The end is given in summer (local) time: ten minutes ago plus the hour.
  const time_t end = ::time(nullptr) - 10 * 60 + 3600;
  tm u{};
  gmtime_r(&end, &u);
  char text[96];
  std::snprintf(text, sizeof text, "FST0FSU-1,0/0,%d/%02d:%02d:%02d", u.tm_yday, u.tm_hour, u.tm_min, u.tm_sec);
  return text;
}

// TZone: the process's time zone set to Zone for the life of the object.
class TZone {
 public:
  explicit TZone(const std::string& zone) {
    if (const char* saved = std::getenv("TZ")) FSaved = std::make_unique<std::string>(saved);
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~TZone() {
    FSaved ? setenv("TZ", FSaved->c_str(), 1) : unsetenv("TZ");
    tzset();
  }
  TZone(const TZone&) = delete;
  TZone& operator=(const TZone&) = delete;

 private:
  std::unique_ptr<std::string> FSaved;
};

TEST(CertificateTimes, JudgedInUtcInEveryZoneAsOpensslJudgesThem) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  TScratchDir dir("cert_times");
  WriteFile(dir.Path("make.py"), kMakeFixtures);
  int status = -1;
  const std::string made = RunCommand("'" + Python() + "' '" + dir.Path("make.py") + "' '" + dir.Path() + "'", &status);
  ASSERT_EQ(status, 0) << made;
  const std::vector<std::string> cases = SplitLines(made);
  ASSERT_EQ(cases.size(), 4u) << made;
  TScCertificate root;
  root.ImportFromFile(Utf8ToString(dir.Path("root.pem")));
  const std::string fold = FoldZone();
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    // openssl's verdict: "OK", or its reason.
    const std::string verdict = RunCommand("openssl verify -CAfile '" + dir.Path("root.pem") + "' '" +
                                           dir.Path(c + ".pem") + "' 2>&1", &status);
    const bool opensslValid = status == 0;
    const bool opensslTimeError = verdict.find("expired") != std::string::npos ||
                                  verdict.find("not yet valid") != std::string::npos;
    ASSERT_TRUE(opensslValid || opensslTimeError) << verdict;
    TScCertificate leaf;
    leaf.ImportFromFile(Utf8ToString(dir.Path(c + ".pem")));
    for (const std::string& zone :
         {std::string("UTC0"), std::string("HST10"), std::string("JST-9"), std::string("<+14>-14"),
          std::string("EST5EDT,M3.2.0,M11.1.0"), std::string("CET-1CEST,M3.5.0,M10.5.0/3"), fold}) {
      SCOPED_TRACE("TZ=" + zone);
      const TZone inZone(zone);
      TScServerCheck check;
      check.HostName = u"localhost";
      check.Trusted = {&root};
      const TScCertificateStatusSet got = ComputeServerCertificateStatus({&leaf}, check);
      if (opensslValid) {
        EXPECT_EQ(got, 0u) << verdict;
      } else {
        EXPECT_EQ(got, StatusBit(csExpired)) << verdict;
      }
    }
  }
}

}  // namespace
}  // namespace jvo::test
