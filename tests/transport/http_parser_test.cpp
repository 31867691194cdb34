// URL splitting, header tokens, default ports, RFC 3986 reference
// resolution, version text, status codes and the date text of HTTP headers.
#include <gtest/gtest.h>

#include "rtl/datetime.h"
#include "transport/http_date.h"
#include "transport/http_exception.h"
#include "transport/http_parser.h"
#include "transport/http_request.h"
#include "transport/http_values.h"

namespace jvo {
namespace {

std::string U8(const String& s) { return StringToUtf8(s); }

// Each part keeps its mark: the colon of scheme and port, ';', '?' and '#'. User and password come
// without theirs. In these rows the last segment becomes the resource only if the path has a dot
// somewhere, even in a folder's name: "/docs.old/items" is divided, "/dir/sub" stays whole. An
// absent path is given as "/".
TEST(HttpParser, SplitsUrlsIntoTheirParts) {
  struct Case {
    const char16_t* url;
    const char* scheme;
    const char* user;
    const char* password;
    const char* location;
    const char* port;
    const char* path;
    const char* resource;
    const char* parameters;
    const char* query;
    const char* fragment;
  } cases[] = {
      {u"http://u:p@h:8080/a/b.html;x?y#z", "http:", "u", "p", "h", ":8080", "/a/", "b.html", ";x", "?y", "#z"},
      {u"http://h", "http:", "", "", "h", "", "/", "", "", "", ""},
      {u"https://h/dir/sub", "https:", "", "", "h", "", "/dir/sub", "", "", "", ""},
      {u"http://h/docs.old/items", "http:", "", "", "h", "", "/docs.old/", "items", "", "", ""},
      // A '?' before any '/' stays in the network location.
      {u"http://h?q=1", "http:", "", "", "h?q=1", "", "/", "", "", "", ""},
      {u"host/path", "", "", "", "host", "", "/path", "", "", "", ""},
      {u"host", "", "", "", "host", "", "/", "", "", "", ""},
      {u"/only/path", "", "", "", "", "", "/only/path", "", "", "", ""},
      // The scheme needs a '/' after its colon; otherwise the colon starts a port.
      {u"mailto:x", "", "", "", "mailto", ":x", "/", "", "", "", ""},
      // IPv6 literals keep their colons and brackets; the port follows ']'.
      {u"http://[::1]:8080/a", "http:", "", "", "[::1]", ":8080", "/a", "", "", "", ""},
      {u"http://[fe80::1%25eth0]/", "http:", "", "", "[fe80::1%25eth0]", "", "/", "", "", "", ""},
      {u"http://user@[2001:db8::7]:81", "http:", "user", "", "[2001:db8::7]", ":81", "/", "", "", "", ""},
      // The user ends at the first '@'.
      {u"http://a@b@h/", "http:", "a", "", "b@h", "", "/", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.url));
    // Declared inside the loop, so that no row can pass on a value left over from the row before.
    String scheme, user, password, location, port, path, resource, parameters, query, fragment;
    TScHttpParser::ParseURL(c.url, scheme, user, password, location, port, path, resource, parameters, query,
                            fragment);
    EXPECT_EQ(U8(scheme), c.scheme);
    EXPECT_EQ(U8(user), c.user);
    EXPECT_EQ(U8(password), c.password);
    EXPECT_EQ(U8(location), c.location);
    EXPECT_EQ(U8(port), c.port);
    EXPECT_EQ(U8(path), c.path);
    EXPECT_EQ(U8(resource), c.resource);
    EXPECT_EQ(U8(parameters), c.parameters);
    EXPECT_EQ(U8(query), c.query);
    EXPECT_EQ(U8(fragment), c.fragment);
  }
}

// Schemes are passed with their colon and in either case; an unknown or empty one falls back to
// 80.
TEST(HttpParser, DefaultPortsByScheme) {
  struct Case {
    const char16_t* scheme;
    const char* port;
  } cases[] = {{u"http:", "80"},     {u"HTTPS:", "443"}, {u"ws:", "80"},      {u"wss:", "443"},
               {u"ftp:", "21"},      {u"telnet:", "23"}, {u"smtp:", "25"},    {u"whois:", "43"},
               {u"whois++:", "63"},  {u"gopher:", "70"}, {u"pop3:", "110"},   {u"nntp:", "119"},
               {u"news:", "119"},    {u"imap2:", "143"}, {u"irc:", "194"},    {u"wais:", "210"},
               {u"imap3:", "220"},   {u"ldap:", "389"},  {u"unknown:", "80"}, {u"", "80"}};
  for (const Case& c : cases) EXPECT_EQ(U8(DefaultPort(c.scheme)), c.port) << U8(c.scheme);
}

TEST(HttpParser, WordsTokensAndKeyValues) {
  // Words are counted from 1: for n = 2 the expected text is 'a' + 1, that is "b".
  for (int n : {1, 2, 3}) EXPECT_EQ(U8(TScHttpParser::NthWord(u"a;b;c", u';', n)), std::string(1, char('a' + n - 1)));
  // Numbers outside the range, 4 of 3 words or 0, give an empty text and no exception.
  EXPECT_EQ(TScHttpParser::NthWord(u"a;b;c", u';', 4), u"");
  EXPECT_EQ(TScHttpParser::NthWord(u"a;b;c", u';', 0), u"");
  EXPECT_EQ(TScHttpParser::NthWord(u"abc", u';', 1), u"abc");
  EXPECT_EQ(TScHttpParser::WordsCount(u"a;b;c", u';'), 3);
  EXPECT_EQ(TScHttpParser::WordsCount(u"", u';'), 0);

  // The blank after a separator is dropped and an empty token in the middle is kept, but a
  // separator at the end opens no further token: four tokens here, not five.
  std::vector<String> tokens = TScHttpParser::ParseTokens(u"a; b;;c;", u';');
  EXPECT_EQ(tokens, (std::vector<String>{u"a", u"b", u"", u"c"}));
  EXPECT_TRUE(TScHttpParser::ParseTokens(u"", u';').empty());
  // FindToken ignores case and counts from 0, unlike NthWord, with -1 for a token that is absent.
  EXPECT_EQ(TScHttpParser::FindToken(u"CHUNKED", u"gzip, chunked", u','), 1);
  EXPECT_EQ(TScHttpParser::FindToken(u"chunked", u"gzip", u','), -1);

  String key, value;
  // Blanks and tabs are trimmed around the value only; the key keeps the blank before its colon.
  TScHttpParser::ParseKeyValue(u"Name : \t value \t", key, value);
  EXPECT_EQ(key, u"Name ");
  EXPECT_EQ(value, u"value");
  TScHttpParser::ParseKeyValue(u"a:b:c", key, value);
  EXPECT_EQ(key, u"a");
  EXPECT_EQ(value, u"b:c");
  // Without a colon the whole text is the key, and value must be emptied, since it still holds
  // "b:c" from the call before.
  TScHttpParser::ParseKeyValue(u"no colon", key, value);
  EXPECT_EQ(key, u"no colon");
  EXPECT_EQ(value, u"");
}

// RFC 3986 section 5.4: the normal and abnormal examples.
TEST(HttpParser, ResolvesReferencesByRfc3986) {
  // A relative path replaces what follows the last '/' of the base path, so "g" joins "/b/c/" and
  // "../g" gives "/b/g". Steps above the root are dropped, as "../../../g" shows, and dots inside
  // a query are left alone. "http:g" has a scheme, so it counts as absolute and is not merged with
  // the base.
  const String base = u"http://a/b/c/d;p?q";
  struct Case {
    const char16_t* ref;
    const char16_t* target;
  } cases[] = {
      {u"g:h", u"g:h"},           {u"g", u"http://a/b/c/g"},       {u"./g", u"http://a/b/c/g"},
      {u"g/", u"http://a/b/c/g/"}, {u"/g", u"http://a/g"},          {u"//g", u"http://g"},
      {u"?y", u"http://a/b/c/d;p?y"}, {u"g?y", u"http://a/b/c/g?y"}, {u"#s", u"http://a/b/c/d;p?q#s"},
      {u"g#s", u"http://a/b/c/g#s"}, {u";x", u"http://a/b/c/;x"},   {u"", u"http://a/b/c/d;p?q"},
      {u".", u"http://a/b/c/"},    {u"./", u"http://a/b/c/"},       {u"..", u"http://a/b/"},
      {u"../g", u"http://a/b/g"},  {u"../..", u"http://a/"},        {u"../../g", u"http://a/g"},
      {u"../../../g", u"http://a/g"}, {u"/./g", u"http://a/g"},     {u"/../g", u"http://a/g"},
      {u"g.", u"http://a/b/c/g."}, {u"..g", u"http://a/b/c/..g"},   {u"./../g", u"http://a/b/g"},
      {u"g/./h", u"http://a/b/c/g/h"}, {u"g/../h", u"http://a/b/c/h"}, {u"g;x=1/../y", u"http://a/b/c/y"},
      {u"g?y/./x", u"http://a/b/c/g?y/./x"}, {u"http:g", u"http:g"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(ResolveReference(base, c.ref)), U8(c.target)) << U8(c.ref);
  // A relative Location against an address whose path is a folder.
  EXPECT_EQ(ResolveReference(u"http://h:81/a/", u"/b"), u"http://h:81/b");
  // The path ends in '/', so "b" goes below it; with "/a" as the path in the next line it takes
  // the place of "a".
  EXPECT_EQ(ResolveReference(u"http://h:81/a/", u"b"), u"http://h:81/a/b");
  EXPECT_EQ(ResolveReference(u"http://[::1]:81/a", u"b?x"), u"http://[::1]:81/b?x");
}

TEST(HttpValues, VersionTextTable) {
  struct Case {
    const char16_t* text;
    int major, minor, build, revision;
  } good[] = {{u"1.1", 1, 1, -1, -1}, {u"10.2.3.4", 10, 2, 3, 4}, {u"0.9", 0, 9, -1, -1}, {u"2.0.7", 2, 0, 7, -1}};
  // A part missing from the text is -1, not 0, which lets ToString give back "1.1" with two parts.
  for (const Case& c : good) {
    SCOPED_TRACE(U8(c.text));
    TScVersion v;
    v.Parse(c.text);
    EXPECT_EQ(v.Major, c.major);
    EXPECT_EQ(v.Minor, c.minor);
    EXPECT_EQ(v.Build, c.build);
    EXPECT_EQ(v.Revision, c.revision);
    EXPECT_EQ(v.ToString(), c.text);
  }
  // Refused are too few or too many parts, empty parts, letters, a sign, and a number too large
  // for a 32-bit int, whose limit is 2147483647.
  for (const char16_t* bad : {u"1", u"1.2.3.4.5", u"1.a", u"1.", u"", u".1", u"1..2", u"99999999999.1", u"-1.1"}) {
    SCOPED_TRACE(U8(bad));
    TScVersion v;
    try {
      v.Parse(bad);
      // FAIL leaves the test at once, so the texts after the first one wrongly accepted are not
      // tried.
      FAIL();
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), u"Invalid version format");
    }
  }
  // ToString skips each part that is -1 by itself, so a revision without a build takes the build's
  // place: "1.1.5" read back would have 5 as its build.
  EXPECT_EQ(TScVersion(1, 1, -1, 5).ToString(), u"1.1.5");
  TScVersion a(1, 2, 3, 4), b;
  b.Assign(&a);
  EXPECT_TRUE(b.IsEqual(&a));
  EXPECT_FALSE(TScVersion(1, 2).IsEqual(&a));
  // Assign accepts other classes at compile time, so a source that is no version has to be refused
  // when it runs.
  TScNetworkCredential cred;
  EXPECT_THROW(b.Assign(&cred), EConvertError);
}

TEST(HttpValues, ProxyAndCredentialsCopy) {
  TScWebProxy p, q;
  EXPECT_EQ(p.Port, 8080);
  p.Address = u"proxy";
  // Differs from the default 8080, so a copy that forgot the port would show.
  p.Port = 3128;
  p.Credentials().UserName = u"u";
  p.Credentials().Password = u"pw";
  q.Assign(&p);
  EXPECT_EQ(q.Address, u"proxy");
  EXPECT_EQ(q.Port, 3128);
  EXPECT_EQ(q.Credentials().UserName, u"u");
  EXPECT_EQ(q.Credentials().Password, u"pw");
}

// Several codes share one number, so going from code to number and back can change the code:
// scMovedPermanently gives 301, but 301 gives scMoved.
TEST(HttpStatus, NumbersMapToTheFirstCodeThatCarriesThem) {
  struct Case {
    int number;
    TScHttpStatusCode code;
  } cases[] = {{200, scOK},        {300, scAmbiguous},         {301, scMoved},       {302, scFound},
               {303, scRedirectMethod}, {307, scRedirectKeepVerb}, {404, scNotFound}, {503, scServiceUnavailable},
               {299, scUnknown},   {0, scUnknown},             {426, scUpgradeRequired}, {100, scContinue}};
  for (const Case& c : cases) EXPECT_EQ(HttpStatusCode(c.number), c.code) << c.number;
  EXPECT_EQ(HttpStatusNumber(scMovedPermanently), 301);
  EXPECT_EQ(HttpStatusNumber(scTemporaryRedirect), 307);
  EXPECT_EQ(HttpException(scNotFound, u"x").Code(), 404);
  // An exception made without a status has the number 0, which maps to scUnknown.
  EXPECT_EQ(HttpException(u"x").Code(), 0);
  // Made from a plain number, the exception still has to find the matching code.
  HttpException e(500, u"Internal", u"body text");
  EXPECT_EQ(e.StatusCode(), scInternalServerError);
  EXPECT_EQ(e.ServerMessage(), u"body text");
  TScHttpStatusCodes set{scNotFound, scGone};
  EXPECT_TRUE(set.Contains(scNotFound));
  EXPECT_FALSE(set.Contains(scOK));
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  // The value is taken as GMT as it stands; no local time zone is applied in either direction.
  TDateTime t = EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0);
  EXPECT_EQ(HttpDateToStr(t), u"Sun, 06 Nov 1994 08:49:37 GMT");
  // These are the fixed form, the RFC 850 form with its two-digit year, the asctime form with a
  // blank-padded day, and the first form again in lower-case names.
  for (const char16_t* text : {u"Sun, 06 Nov 1994 08:49:37 GMT", u"Sunday, 06-Nov-94 08:49:37 GMT",
                               u"Sun Nov  6 08:49:37 1994", u"sun, 06 nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(U8(text));
    EXPECT_DOUBLE_EQ(HttpStrToDate(text), t);
  }
  // Two-digit years: below 52 is 20xx.
  EXPECT_DOUBLE_EQ(HttpStrToDate(u"Monday, 01-Jan-51 00:00:00 GMT"), EncodeDate(2051, 1, 1));
  // The weekday is not checked against the date: both texts say Monday, yet 1 January 2051 is a
  // Sunday and 1 January 1952 was a Tuesday.
  EXPECT_DOUBLE_EQ(HttpStrToDate(u"Monday, 01-Jan-52 00:00:00 GMT"), EncodeDate(1952, 1, 1));
  // A date before 1899-12-30: the time counts forwards from midnight.
  EXPECT_EQ(HttpDateToStr(HttpStrToDate(u"Tue, 01 Jan 1850 06:00:00 GMT")), u"Tue, 01 Jan 1850 06:00:00 GMT");
}

TEST(HttpDate, RefusesMalformedTexts) {
  for (const char16_t* text : {
           u"Sun, 06 Nov 1994 08:49:37 gmt",   // lower-case gmt: asctime form, wrong length
           u"Sun, 6 Nov 1994 08:49:37 GMT",    // one-digit day
           u"Sun, 0x Nov 1994 08:49:37 GMT",   // not a digit
           u"Sun, 06 Nov 19-4 08:49:37 GMT",   // sign inside the year
           u"Sun, 06 Xyz 1994 08:49:37 GMT",   // unknown month
           u"Sun, 06 Nov 1994 25:49:37 GMT",   // no such hour
           u"Sun, 06 Nov 1994 08:60:37 GMT",   // no such minute
           u"Sun Nov  6 08:49:37 19a4",        // asctime with a letter in the year
           u"",
           u"GMT",
       }) {
    SCOPED_TRACE(U8(text));
    try {
      HttpStrToDate(text);
      FAIL();
    } catch (const EConvertError& e) {
      // The message is compared as well, because the date encoding raises the same exception type
      // for an impossible day.
      EXPECT_EQ(e.Message(), u"Invalid date format");
    }
  }
  // An impossible day raises the date encoding's own error.
  EXPECT_THROW(HttpStrToDate(u"Mon, 31 Feb 2021 00:00:00 GMT"), EConvertError);
}

}  // namespace
}  // namespace jvo
