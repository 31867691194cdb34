/*
 * Exercises copying and comparing of option records. Assign copies the fields when the source fits
 * the target's class and throws EConvertError when it does not, so most tests fill one record,
 * assign it to a second and read the second back. An HTTP record also owns a nested proxy record,
 * which is copied and compared along with its own fields.
 */
#include "transport/connection_options.h"

#include <gtest/gtest.h>

#include "rtl/exception.h"

namespace jvo {
namespace {

// Neither derived class adds a field, so whether Assign accepts a source here depends on the
// classes alone.
class TDerivedSSLOptions : public TSSLOptions {
  JVO_CLASS(TDerivedSSLOptions, TSSLOptions)
};
class TDerivedHttpOptions : public THttpOptions {
  JVO_CLASS(TDerivedHttpOptions, THttpOptions)
};

TEST(ConnectionOptions, AssignCopiesEveryField) {
  TProxyOptions p;
  p.Hostname = u"proxy";
  p.Port = 3128;
  p.Username = u"u";
  p.Password = u"p";
  TProxyOptions q;
  q.Assign(&p);
  EXPECT_EQ(q.Hostname, u"proxy");
  EXPECT_EQ(q.Port, 3128);
  EXPECT_EQ(q.Username, u"u");
  EXPECT_EQ(q.Password, u"p");

  TSSHOptions s;
  s.Enabled = true;
  s.Path = u"/x";
  s.ClientKeyPassword = u"k";
  TSSHOptions t;
  t.Assign(&s);
  EXPECT_TRUE(t.Enabled);
  EXPECT_EQ(t.Path, u"/x");
  EXPECT_EQ(t.ClientKeyPassword, u"k");

  TSSLOptions a;
  // A fresh record starts disabled, with all four of these certificate flags off.
  EXPECT_FALSE(a.Enabled);
  EXPECT_FALSE(a.TrustServerCertificate || a.IgnoreServerCertificateValidity ||
               a.IgnoreServerCertificateConstraints || a.IgnoreServerCertificateInsecurity);
  a.CA = u"ca.pem";
  a.IdentityDNSName = u"db";
  a.ForceUseTrustServerCertificate = true;
  TSSLOptions b;
  b.Assign(&a);
  EXPECT_EQ(b.CA, u"ca.pem");
  EXPECT_EQ(b.IdentityDNSName, u"db");
  EXPECT_TRUE(b.ForceUseTrustServerCertificate);
}

TEST(ConnectionOptions, AssignToOtherClassesFails) {
  TSSLOptions ssl;
  TDerivedSSLOptions derivedSsl;
  try {
    // Sharing an ancestor is not enough: a plain TSSLOptions is refused by its own descendant, and
    // the message names the source class first.
    derivedSsl.Assign(&ssl);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Cannot assign a TSSLOptions to a TDerivedSSLOptions");
  }
  TProxyOptions proxy;
  EXPECT_THROW(proxy.Assign(&ssl), EConvertError);
  // A null source throws as well; it does not count as a request to clear the record.
  EXPECT_THROW(proxy.Assign(nullptr), EConvertError);

  THttpOptions http;
  http.Url = u"https://x";
  http.ProxyOptions().Port = 8080;
  TDerivedHttpOptions derivedHttp;
  derivedHttp.Assign(&http);  // accepted: the ancestor is named THttpOptions
  EXPECT_EQ(derivedHttp.Url, u"https://x");
  EXPECT_EQ(derivedHttp.ProxyOptions().Port, 8080);
}

TEST(ConnectionOptions, HttpProxyIsCopiedAndEqualsIgnoresEnabled) {
  THttpOptions a;
  {
    TProxyOptions given;
    given.Hostname = u"px";
    given.Port = 1;
    TProxyOptions* owned = &a.ProxyOptions();
    a.SetProxyOptions(&given);
    // The address is unchanged, so the setter copies into the record that the options already own,
    // and references obtained earlier stay usable.
    EXPECT_EQ(&a.ProxyOptions(), owned);
  }  // the given record is gone; the copy stays
  EXPECT_EQ(a.ProxyOptions().Hostname, u"px");

  THttpOptions b;
  b.Assign(&a);
  b.Enabled = !a.Enabled;
  EXPECT_TRUE(a.Equals(&b));
  // Only the nested port differs in a way that counts (1 against 2), so Equals must look inside
  // the proxy record.
  b.ProxyOptions().Port = 2;
  EXPECT_FALSE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(nullptr));
}

}  // namespace
}  // namespace jvo
