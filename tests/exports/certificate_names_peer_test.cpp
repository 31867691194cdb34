// Names in certificates compared as openssl compares them, end to end from
// a host of the header: the test server presents a chain of the
// certificate table (tests/pki/x509_peer.py, RSA keys, host localhost),
// SSL_CERT_FILE names the case's trust file, and the login with
// Encrypt=True goes through exactly when `openssl verify -purpose
// sslserver` accepts the chain: a root whose name the intermediate spells
// in another string type, case or spacing is found; a directory-name
// constraint holds whatever the spelling (in chunks, after empty RDNs),
// and a multi-valued RDN is a set; a name in BER length forms is found in
// the trust file; the other name forms are judged as openssl 3 judges
// them (an SmtpUTF8Mailbox, a URI without a host, a common name with a
// NUL, e-mail bases as RFC 5280 reads them, IP names of other lengths,
// BIT STRING and SEQUENCE values), a host name is matched against the
// common names in openssl's order, and a certificate with an empty
// subject is judged and named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testserver_process.h"
#include "support/trust_file_env.h"

namespace jvo::test::certificate_names {
namespace {

TEST(CertificateNamesPeer, ChainsAreJudgedOnCanonicalNamesAsOpensslJudgesThem) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PYTHON();
  TScratchDir dir("certnames");
  int status = -1;
  std::map<std::string, bool> opensslPasses;
  std::map<std::string, std::string> hosts;
  for (const std::string& line : RunLines("/usr/bin/python3 '" JVO_SOURCE_DIR "/tests/pki/x509_peer.py' server-rsa '" +
                                              dir.Path() + "'",
                                          &status)) {
    // case, name, pass|fail, received files, anchor files, host, key use
    std::vector<std::string> f;
    for (size_t at = 0, end; at <= line.size(); at = end + 1) {
      end = std::min(line.find('\t', at), line.size());
      f.push_back(line.substr(at, end - at));
    }
    if (f.size() == 7 && f[0] == "case") {
      opensslPasses[f[1]] = f[2] == "pass";
      hosts[f[1]] = f[5];
    }
  }
  ASSERT_EQ(status, 0);
  const struct {
    const char* Case;
    const char* Error;  // contained in the error; nullptr: logged in
    bool OpensslDiffers = false;  // the path search backs up where openssl does not
  } cases[] = {
      {"issuer_printable_anchor_utf8", nullptr},
      {"issuer_case_differs", nullptr},
      {"issuer_blanks_differ", nullptr},
      {"issuer_other_name", "not trusted"},
      {"nc_dir_excluded_lower", "outside the name constraints of the CA \"Server Intermediate\""},
      {"nc_dir_excluded_printable", "outside the name constraints"},
      {"nc_dir_excluded_blanks", "outside the name constraints"},
      {"nc_dir_excluded_other", nullptr},
      {"nc_dir_permitted_set_repeated", "outside the name constraints"},
      {"nc_dir_permitted_set_reordered", nullptr},
      // The root's name in BER length forms, in the server certificate's
      // issuer and in the trust file's root: the trust file's lookup finds
      // the root.
      {"ber_leaf_issuer_long", nullptr},
      {"ber_leaf_issuer_indefinite", nullptr},
      {"ber_anchor_subject_long", nullptr},
      {"ber_anchor_subject_indefinite", nullptr},
      // Read as openssl reads them: a string in chunks, an empty RDN, a tag
      // of no string type, an SmtpUTF8Mailbox, a URI without a host, a
      // common name in UCS-4BE, a Netscape type's unused bits.
      {"nc_dir_excluded_constructed_utf8", "outside the name constraints of the CA \"Server Intermediate\""},
      {"nc_dir_excluded_constructed_nested_indefinite", "outside the name constraints"},
      {"nc_dir_excluded_san_constructed", "outside the name constraints"},
      {"nc_email_excluded_constructed", "outside the name constraints"},
      {"nc_dir_permitted_constructed", nullptr},
      {"issuer_constructed", nullptr},
      {"anchor_subject_constructed", nullptr},
      {"nc_dir_permitted_tag_real", "outside the name constraints"},
      {"nc_dir_excluded_empty_rdn", "outside the name constraints"},
      {"nc_dir_excluded_int_empty_rdn", "The names of the certificate \"EVIL\" are outside the name constraints"},
      {"issuer_empty_rdn", nullptr},
      {"nc_email_excluded_smtputf8_unicode", "outside the name constraints"},
      {"nc_email_permitted_smtputf8_outside", "outside the name constraints"},
      {"nc_email_permitted_smtputf8_inside", nullptr},
      {"nc_uri_excluded_no_host_mailto", "hold a name that cannot be read in the form the name constraints of the CA "
                                         "\"Server Intermediate\" compare"},
      {"ns_type_unused_bits", "The Netscape certificate type of the server certificate does not allow an SSL server"},
      {"cn_universal_host", nullptr},
      {"nc_email_subject_utf8", "hold a name that cannot be read"},
      // A common name with a NUL (the host met by the address 127.0.0.1, or
      // by a first common name): NULs at the end dropped, one inside
      // invalid; '*' and a label ending in '-' are no host name to judge.
      {"nc_cn_nul_trailing_utf8",
       "The names of the certificate \"www.evil.com\\x00\" are outside the name constraints"},
      {"nc_cn_nul_trailing_bmp", "outside the name constraints"},
      {"nc_cn_nul_trailing_after_host", "outside the name constraints"},
      {"nc_cn_nul_inside", "hold a name that cannot be read"},
      {"nc_cn_nul_only", nullptr},
      {"nc_cn_star_after_host", nullptr},
      {"nc_cn_hyphen_label_after_host", nullptr},
      // E-mail bases as RFC 5280 reads them.
      {"nc_email_excluded_at_host", "outside the name constraints"},
      {"nc_email_excluded_at_host_other", nullptr},
      {"nc_email_permitted_at_host", nullptr},
      {"nc_email_permitted_local_case", "outside the name constraints"},
      {"nc_email_permitted_local_same", nullptr},
      {"nc_email_excluded_local_case", nullptr},
      {"nc_email_excluded_no_at", "hold a name that cannot be read"},
      {"nc_email_excluded_nul_local", "hold a name that cannot be read"},
      {"nc_email_permitted_nul_local_after_match", nullptr},
      {"nc_email_excluded_dot_host_itself", nullptr},
      {"nc_email_subject_no_at", "hold a name that cannot be read"},
      // IP names and bases of other lengths.
      {"nc_ip_name_5_bytes", "hold a name that cannot be read"},
      {"nc_ip_base_9_bytes", "hold a name that cannot be read"},
      {"nc_ip_base_other_family", nullptr},
      // BIT STRING and SEQUENCE values in openssl's canonical form.
      {"nc_dir_excluded_bit_unused_bits", "outside the name constraints"},
      {"nc_dir_permitted_bit_count_differs", "outside the name constraints"},
      {"nc_dir_excluded_seq_long_form", nullptr},
      {"nc_dir_permitted_seq_long_form", "outside the name constraints"},
      // The common names in order.
      {"cn_object_descriptor_then_host", "does not match the server name \"localhost\""},
      {"cn_bit_string_then_host", "does not match the server name \"localhost\""},
      {"cn_sequence_then_host", "does not match the server name \"localhost\""},
      {"cn_empty_object_descriptor_then_host", nullptr},
      {"cn_empty_bit_string_then_host", nullptr},
      // An empty subject beside a critical subjectAltName.
      {"empty_subject", nullptr},
      {"empty_subject_nc_excluded", "The names of the certificate with an empty subject and the serial number "},
      {"empty_subject_eku_client", "The extended key usage of the certificate with an empty subject and the serial "
                                   "number "},
      {"empty_subject_second_path", nullptr, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Case);
    ASSERT_TRUE(opensslPasses.count(k.Case));
    EXPECT_EQ(opensslPasses.at(k.Case), k.Error == nullptr && !k.OpensslDiffers);
    const std::string base = dir.Path(std::string("srv_") + k.Case);
    TTrustFile trust(base + "_anchor.pem");
    TTestServerProcess srv({"--encryption", "required", "--cert", base + "_chain.pem", "--key", base + ".key"});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    TDriverSession s;
    TProps props{{u"HostName", Utf16(hosts.at(k.Case))},
                 {u"Database", u"master"},
                 {u"User_Name", u"sa"},
                 {u"Password", u"Loopback#1"},
                 {u"Server Port", Utf16(std::to_string(srv.Port()))},
                 {u"Connection Timeout", u"30"},
                 {u"Custom String", u"Encrypt=True"}};
    const DBXStatus st = s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values());
    if (k.Error == nullptr) {
      EXPECT_EQ(st, 0) << ErrorMessage(s.Connection);
      if (st == 0) {
        EXPECT_EQ(s.Run(u"SELECT 1"), 0) << ErrorMessage(s.Connection);
      }
    } else {
      EXPECT_NE(st, 0);
      const std::string error = ErrorMessage(s.Connection);
      EXPECT_NE(error.find(k.Error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace jvo::test::certificate_names
