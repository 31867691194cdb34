// OID registry: the rows other code relies on, both directions.
#include <gtest/gtest.h>

#include "pki/oid_registry.h"

namespace jvo {
namespace {

TEST(OidRegistry, Lookups) {
  const struct {
    const char16_t* oid;
    const char16_t* name;
  } rows[] = {
      {u"2.5.4.3", u"CN"},          {u"2.5.4.10", u"O"},         {u"1.2.840.113549.1.9.1", u"E"},
      {u"0.9.2342.19200300.100.1.25", u"DC"}, {u"2.5.29.17", u"Subject Alternative Name"},
      {u"1.2.840.113549.1.1.11", u"sha256RSA"}, {u"1.2.840.10045.3.1.7", u"ECDSA_P256"},
      {u"1.3.6.1.5.5.7.3.1", u"Server Authentication"}, {u"2.16.840.1.101.3.4.2.2", u"sha384"},
      {u"1.2.840.113549.1.5.13", u"PKCS5_PBES2"}, {u"0.2.262.1.10", u"Telesec"}, {u"2.54.1775.99", u"Set-data"},
      {u"1.2.840.10045.3.1.2", u"x962P192v2"},
  };
  for (const auto& r : rows) EXPECT_EQ(OidToName(r.oid), r.name) << StringToUtf8(r.oid);
  EXPECT_EQ(OidToName(u"1.3.101.110"), u"");
  EXPECT_EQ(OidToName(u"1.3.101.112"), u"");
  EXPECT_EQ(OidToName(u""), u"");
  EXPECT_EQ(OidToName(u"9.9.9"), u"");

  EXPECT_EQ(NameToOid(u"cn"), u"2.5.4.3");
  EXPECT_EQ(NameToOid(u"Preferred Delivery Mehtod"), u"2.5.4.28");
  EXPECT_EQ(NameToOid(u"RSA"), u"1.2.840.113549.1.1.1");
  EXPECT_EQ(NameToOid(u"rsa"), u"1.2.840.113549.1.1.1");
  EXPECT_EQ(NameToOid(u"md5"), u"0.2.262.1.10.1.3.2");
  EXPECT_EQ(NameToOid(u"no such name"), u"");
  EXPECT_GT(OidRegistryCount(), 1000);
}

}  // namespace
}  // namespace jvo
