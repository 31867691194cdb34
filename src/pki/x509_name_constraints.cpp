// Name constraints of a CA certificate (RFC 5280 4.2.1.10) applied to a
// certificate below it. The forms judged are DNS names, e-mail addresses
// (an other name SmtpUTF8Mailbox among them, RFC 8398, as OpenSSL 3
// compares it), IP addresses, directory names and URIs (by their host, as
// OpenSSL's nc_uri compares them). A name of another form (registered ID,
// other name, X.400 address, EDI party name) under a CA that constrains
// that form is not judged and fails (RFC 5280 4.2.1.10 allows the
// refusal; as OpenSSL, critical or not); subtrees of those forms constrain
// nothing else. A name that cannot be read in the form its constraints
// compare (a directory name holding a value OpenSSL does not read, a URI
// without a host, a mailbox without '@') fails whenever a constraint of
// its form exists, permitted or excluded: it never passes an exclusion;
// an e-mail address of the subject that is no IA5String, or a common name
// that is no string or holds a NUL before its last character, fails under
// any constraints (as OpenSSL). A comparison that finds a name or a base
// not of its form's syntax (an IP address of another length than 4 or 16
// octets, a network of another than 8 or 32, a NUL in a local part that is
// compared) fails the name too. The subtrees of a name's form are tried as
// OpenSSL's nc_match tries them: the permitted ones in order until one
// holds the name, then the excluded ones. A value that is not strict DER,
// or a subtree with a minimum other than 0 or any maximum (which RFC 5280
// forbids), allows no name.
#include <algorithm>

#include "pki/asn1_templates.h"
#include "pki/x509_certificate.h"
#include "pki/x509_io.h"

namespace jvo::x509 {

namespace {

// ReadSubtrees: the base names of GeneralSubtrees content [Start, End).
bool ReadSubtrees(const TBytes& V, size_t Start, size_t End, TGeneralNames& Out) {
  TDerReader list{V, Start, End};
  TBytes bases;
  while (!list.AtEnd()) {
    uint8_t tag;
    size_t cs, ce, es;
    if (!list.Next(tag, cs, ce, es) || tag != 0x30) return false;
    TDerReader subtree{V, cs, ce};
    size_t bs, be, bes;
    if (!subtree.Next(tag, bs, be, bes)) return false;
    bases.insert(bases.end(), V.begin() + static_cast<std::ptrdiff_t>(bes), V.begin() + static_cast<std::ptrdiff_t>(be));
    // minimum [0] DEFAULT 0 (which DER leaves out) and maximum [1] must
    // both be absent.
    if (!subtree.AtEnd()) return false;
  }
  if (bases.empty()) return false;  // SIZE (1..MAX)
  TASN1Codec c;
  if (!c.Parse(tGeneralNames, DerElement(0x30, bases))) return false;
  try {
    Out.Decode(c.GetElement(u"GeneralNames"));
  } catch (const EScError&) {
    return false;
  }
  return Out.GetCount() > 0;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Text(const TBytes& b) { return Lower(std::string(b.begin(), b.end())); }

// SameNoCase: a[aFrom, aFrom + n) and b[bFrom, bFrom + n) equal but for
// the case of ASCII letters (OpenSSL's ia5ncasecmp).
bool SameNoCase(const std::string& a, size_t aFrom, const std::string& b, size_t bFrom, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[aFrom + i], y = b[bFrom + i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The outcome of comparing a name with one base of its form: inside the
// subtree, outside it, or not comparable because the name or the base is
// not of its form's syntax (OpenSSL: "unsupported or invalid name
// syntax"), which fails the name whether the subtree is permitted or
// excluded.
enum TMatch : uint8_t { mInside, mOutside, mInvalid };

TMatch MatchOf(bool Inside) { return Inside ? mInside : mOutside; }

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// DnsWithin: "example.com" holds itself and every name below it;
// ".example.com" only the names below it (and itself); an empty base every
// name. Names compare as they are written, a trailing dot a character like
// any other (as OpenSSL's nc_dns): a base "." holds only names that end in
// a dot, not every name.
bool DnsWithin(const std::string& Name, const std::string& Base) {
  if (Base.empty()) return true;
  if (Name.size() < Base.size() || !EndsWith(Name, Base)) return false;
  return Name.size() == Base.size() || Base.front() == '.' || Name[Name.size() - Base.size() - 1] == '.';
}

// EmailWithin: an rfc822Name (or a subject's e-mail address) against an
// rfc822Name base, both as written, as RFC 5280 4.2.1.10 reads the base
// and OpenSSL's nc_email compares: a base with '@' names a mailbox ("@host"
// every mailbox at that host; the local part before the last '@'
// compared with case, the host without it), ".host" every address that
// ends in it (a mailbox at a host below it), any other base every mailbox
// at exactly that host (ASCII case ignored). An address without '@', or a
// local part compared that holds a NUL (in the address or the base), is
// not of the form.
TMatch EmailWithin(const std::string& Mail, const std::string& Base) {
  const size_t at = Mail.rfind('@');
  if (at == std::string::npos) return mInvalid;
  const size_t baseAt = Base.rfind('@');
  if (baseAt == std::string::npos && !Base.empty() && Base.front() == '.')
    return MatchOf(Mail.size() > Base.size() && SameNoCase(Mail, Mail.size() - Base.size(), Base, 0, Base.size()));
  size_t baseHost = 0;
  if (baseAt != std::string::npos) {
    if (baseAt != 0) {
      if (baseAt != at) return mOutside;
      if (Base.find('\0') < baseAt || Mail.find('\0') < at) return mInvalid;
      if (Base.compare(0, baseAt, Mail, 0, at) != 0) return mOutside;
    }
    baseHost = baseAt + 1;
  }
  const size_t hostLength = Mail.size() - at - 1;
  return MatchOf(hostLength == Base.size() - baseHost && SameNoCase(Mail, at + 1, Base, baseHost, hostLength));
}

// IpWithin: an address inside a network given as address and mask. An
// address is 4 or 16 octets and a network 8 or 32 (RFC 5280 4.2.1.6 and
// 4.2.1.10); any other length is not of the form (OpenSSL's nc_ip); an
// address of the other family is outside.
TMatch IpWithin(const TBytes& Address, const TBytes& Network) {
  if ((Address.size() != 4 && Address.size() != 16) || (Network.size() != 8 && Network.size() != 32))
    return mInvalid;
  if (Network.size() != 2 * Address.size()) return mOutside;
  const size_t n = Address.size();
  for (size_t i = 0; i < n; ++i)
    if ((Address[i] & Network[n + i]) != (Network[i] & Network[n + i])) return mOutside;
  return mInside;
}

// MailboxWithin: an SmtpUTF8Mailbox (UTF-8, '@' in it) against an
// rfc822Name base, as OpenSSL 3's nc_email_eai: ".host" holds every
// mailbox that ends in it, any other base a mailbox at exactly that host
// (ASCII case ignored: both are in lower case); a base that names one
// mailbox holds none.
bool MailboxWithin(const std::string& Mail, const std::string& Base) {
  if (!Base.empty() && Base.front() == '.') return Mail.size() > Base.size() && EndsWith(Mail, Base);
  return Mail.compare(Mail.rfind('@') + 1, std::string::npos, Base) == 0;
}

// HasALabel: a label of the base begins with "xn--" (OpenSSL turns such a
// base into its U-labels before it compares a mailbox with it).
bool HasALabel(const std::string& Base) {
  for (size_t at = 0; at + 4 <= Base.size(); at = Base.find('.', at) + 1) {
    if (Base.compare(at, 4, "xn--") == 0) return true;
    if (Base.find('.', at) == std::string::npos) break;
  }
  return false;
}

// UriHost: the host of a URI ("scheme://host", up to the first ':' after
// it, else the first '/'), as OpenSSL's nc_uri finds it; empty for a URI
// without "//" after its scheme.
std::string UriHost(const std::string& Uri) {
  const size_t colon = Uri.find(':');
  if (colon == std::string::npos || colon + 3 > Uri.size() || Uri.compare(colon + 1, 2, "//") != 0)
    return std::string();
  const size_t start = colon + 3;
  size_t end = Uri.find(':', start);
  if (end == std::string::npos) end = Uri.find('/', start);
  if (end == std::string::npos) end = Uri.size();
  return Uri.substr(start, end - start);
}

// UriWithin: a URI's host against a base host: ".host" holds every longer
// host that ends in it, any other base only that host (both in lower
// case), as OpenSSL's nc_uri. An empty host is within nothing.
bool UriWithin(const std::string& Host, const std::string& Base) {
  if (Host.empty()) return false;
  if (!Base.empty() && Base.front() == '.') return Host.size() > Base.size() && EndsWith(Host, Base);
  return Host == Base;
}

// The forms compared, and the others (fOther: no form a constraint may
// name). An SmtpUTF8Mailbox is of the e-mail form.
enum TForm { fDns, fEmail, fIp, fDirectory, fUri, fRegisteredId, fOtherName, fX400, fEdiParty, fOther };

constexpr const char16_t* kSmtpUtf8MailboxOid = u"1.3.6.1.5.5.7.8.9";

// FormOf: the form of a name of the certificate (OfBase false) or of a
// constraint's base (an other name stays one: as OpenSSL, an
// SmtpUTF8Mailbox is compared with rfc822Name bases, and a base of that
// type is no rfc822Name base).
TForm FormOf(const TGeneralName& n, bool OfBase) {
  if (SameText(n.Kind(), u"DNSName")) return fDns;
  if (!OfBase && SameText(n.Kind(), u"OtherName") && n.OtherNameType() == kSmtpUtf8MailboxOid) return fEmail;
  if (SameText(n.Kind(), u"Rfc822Name")) return fEmail;
  if (SameText(n.Kind(), u"IPAddress")) return fIp;
  if (SameText(n.Kind(), u"DirectoryName")) return fDirectory;
  if (SameText(n.Kind(), u"URL")) return fUri;
  if (SameText(n.Kind(), u"RegisteredID")) return fRegisteredId;
  if (SameText(n.Kind(), u"OtherName")) return fOtherName;
  if (SameText(n.Kind(), u"X400Address")) return fX400;
  if (SameText(n.Kind(), u"EdiPartyName")) return fEdiParty;
  return fOther;
}

// Compared: the forms Within judges.
bool Compared(TForm Form) { return Form <= fUri; }

TNameCheck UnsupportedVerdict(TForm Form) {
  switch (Form) {
    case fRegisteredId: return ncRegisteredIdConstrained;
    case fOtherName: return ncOtherNameConstrained;
    case fX400: return ncX400Constrained;
    default: return ncEdiPartyConstrained;
  }
}

// How a name that cannot be read in the form its constraints compare
// fails: not at all (it is read), under a constraint of its form, or under
// any constraints.
enum TUnread : uint8_t { urNone, urUnderItsForm, urUnderAny };

// TName: one name of the certificate, or the base of one constraint, in
// the form constraints compare (texts in lower case once, not on every
// comparison).
struct TName {
  TForm Form;
  // DNS name or URI host (URI base) in lower case; e-mail address as
  // written (its local part compares with case), an SmtpUTF8Mailbox in
  // lower case.
  std::string Text;
  TBytes Address;                       // IP address, or network and mask
  const TDistinguishedName* Directory;  // directory name
  TUnread Unread = urNone;
  bool Mailbox = false;                 // an SmtpUTF8Mailbox (UTF-8)
};

// NameOf: a name of the certificate (OfBase false) or a constraint's base
// in the form they are compared.
TName NameOf(const TGeneralName& n, bool OfBase) {
  const TForm form = FormOf(n, OfBase);
  if (form == fEmail && SameText(n.Kind(), u"OtherName")) {
    // An SmtpUTF8Mailbox: a UTF8String (in chunks or not) holding '@'.
    TNameValue v;
    TName r{form, std::string(), TBytes(), nullptr, urUnderItsForm, true};
    if (ReadNameValue(n.RawValue().data(), n.RawValue().size(), v) && v.Tag == 0x0C && v.Type == dtUtf8Str) {
      r.Text = Text(v.Value);
      if (r.Text.find('@') != std::string::npos) r.Unread = urNone;
    }
    return r;
  }
  switch (form) {
    case fEmail: return {form, std::string(n.RawValue().begin(), n.RawValue().end()), TBytes(), nullptr};
    case fDns:
    case fUri: return {form, Text(n.RawValue()), TBytes(), nullptr};
    case fIp: return {form, std::string(), n.RawValue(), nullptr};
    case fDirectory: return {form, std::string(), TBytes(), &n.DirectoryName()};
    default: return {form, std::string(), TBytes(), nullptr};
  }
}

// Within: Name against Base, a base of its form.
TMatch Within(const TName& Name, const TName& Base) {
  switch (Name.Form) {
    case fDns: return MatchOf(DnsWithin(Name.Text, Base.Text));
    case fEmail:
      return Name.Mailbox ? MatchOf(MailboxWithin(Name.Text, Lower(Base.Text))) : EmailWithin(Name.Text, Base.Text);
    case fIp: return IpWithin(Name.Address, Base.Address);
    case fDirectory: return MatchOf(Name.Directory->BeginsWith(*Base.Directory));
    case fUri: return MatchOf(UriWithin(Name.Text, Base.Text));
    default: return mOutside;
  }
}

// The reading of a common name for DNS constraints.
enum TCnReading : uint8_t { cnNoHostName, cnHostName, cnInvalid };

// CommonNameHost: a common name's characters (UTF-8) read as OpenSSL's
// cn2dnsid reads them: NULs at the end dropped (some certificates carry
// one); a NUL before them is invalid (it could hide the name from a
// constraint); the rest is a host name when it is letters, digits and
// '_', '-' and '.' inside only, no '.' beside a '.' or a '-', and at least
// one '.' (a name of one label is not judged). Host receives it in lower
// case.
TCnReading CommonNameHost(const std::string& Value, std::string& Host) {
  size_t n = Value.size();
  while (n > 0 && Value[n - 1] == '\0') --n;
  for (size_t i = 0; i < n; ++i)
    if (Value[i] == '\0') return cnInvalid;
  bool dns = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = Value[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') continue;
    if (i > 0 && i + 1 < n) {
      if (c == '-') continue;
      if (c == '.' && Value[i + 1] != '.' && Value[i - 1] != '-' && Value[i + 1] != '-') {
        dns = true;
        continue;
      }
    }
    return cnNoHostName;
  }
  if (!dns) return cnNoHostName;
  Host = Lower(Value.substr(0, n));
  return cnHostName;
}

}  // namespace

TNameCheck CheckNameConstraints(const TBytes& Value, TScCertificate& Subject, bool IsEndCertificate, int64_t Budget,
                                int64_t& Cost, int64_t& Names, int64_t& Constraints) {
  Cost = Names = Constraints = 0;
  TDerReader top{Value, 0, Value.size()};
  uint8_t tag;
  size_t cs, ce, es;
  if (!top.Next(tag, cs, ce, es) || tag != 0x30 || !top.AtEnd()) return ncOutside;
  // The two lists, located and their subtrees counted; read only once the
  // work they ask for is known to be allowed.
  size_t permittedAt[2] = {0, 0}, excludedAt[2] = {0, 0};
  TDerReader parts{Value, cs, ce};
  bool seenPermitted = false, seenExcluded = false;
  while (!parts.AtEnd()) {
    size_t ps, pe, pes;
    if (!parts.Next(tag, ps, pe, pes)) return ncOutside;
    if (tag == 0xA0 && !seenPermitted && !seenExcluded) {
      seenPermitted = true;
      permittedAt[0] = ps;
      permittedAt[1] = pe;
    } else if (tag == 0xA1 && !seenExcluded) {
      seenExcluded = true;
      excludedAt[0] = ps;
      excludedAt[1] = pe;
    } else {
      return ncOutside;
    }
    TDerReader subtrees{Value, ps, pe};
    for (size_t s1, s2, s3; !subtrees.AtEnd(); ++Constraints)
      if (!subtrees.Next(tag, s1, s2, s3)) return ncOutside;
  }
  if (!seenPermitted && !seenExcluded) return ncOutside;  // RFC 5280: at least one is present

  // The certificate's names, in the order OpenSSL judges them: its subject
  // (unless empty) and the e-mail addresses in it, its subjectAltName
  // entries, and for the end certificate without DNS entries the common
  // names a host-name match would use.
  std::vector<TName> names;
  TDistinguishedName* subject = Subject.GetSubjectName();
  if (subject->GetAttributeCount() > 0)
    names.push_back({fDirectory, std::string(), TBytes(), subject, subject->Readable() ? urNone : urUnderItsForm});
  for (int r = 0; r < subject->GetRdnCount(); ++r) {
    TRelativeDistinguishedName* rdn = subject->GetRdn(r);
    for (int i = 0; i < rdn->GetCount(); ++i) {
      const TAttributeTypeAndValue& a = *rdn->GetItem(i);
      if (a.Type().Value() != u"1.2.840.113549.1.9.1") continue;
      // Compared as the IA5String it must be (its chunks joined), as written.
      const bool ia5 = a.Readable() && a.ValueTag() == 0x16;
      names.push_back({fEmail, ia5 ? std::string(a.Value().begin(), a.Value().end()) : std::string(), TBytes(),
                       nullptr, ia5 ? urNone : urUnderAny});
    }
  }
  bool anyDns = false;
  if (const TGeneralNames* san = Subject.GetSubjectAltNames()) {
    for (int i = 0; i < san->GetCount(); ++i) {
      const TGeneralName& g = *san->GetItem(i);
      TName n = NameOf(g, false);
      if (n.Form == fUri) {
        n.Text = UriHost(n.Text);  // compared by its host
        if (n.Text.empty()) n.Unread = urUnderItsForm;
      } else if (n.Form == fDirectory && !g.DirectoryName().Readable()) {
        n.Unread = urUnderItsForm;
      }
      anyDns = anyDns || n.Form == fDns;
      if (n.Form != fOther) names.push_back(n);
    }
  }
  for (int r = 0; IsEndCertificate && !anyDns && r < subject->GetRdnCount(); ++r) {
    TRelativeDistinguishedName* rdn = subject->GetRdn(r);
    for (int i = 0; i < rdn->GetCount(); ++i) {
      const TAttributeTypeAndValue& a = *rdn->GetItem(i);
      if (a.Type().Value() != u"2.5.4.3") continue;
      std::string value, host;
      if (!a.ValueUtf8(value)) {
        names.push_back({fDns, std::string(), TBytes(), nullptr, urUnderAny});
        continue;
      }
      switch (CommonNameHost(value, host)) {
        case cnHostName: names.push_back({fDns, host, TBytes(), nullptr}); break;
        case cnInvalid: names.push_back({fDns, std::string(), TBytes(), nullptr, urUnderAny}); break;
        case cnNoHostName: break;
      }
    }
  }

  // The work is the names times the constraints, priced before any of it
  // is done.
  Names = static_cast<int64_t>(names.size());
  const int64_t cost = Names * Constraints;
  if (cost > kMaxNameChecks) return ncTooMany;
  if (Budget >= 0 && cost > Budget) return ncOverBudget;
  Cost = cost;
  TGeneralNames permitted, excluded;
  if (seenPermitted && !ReadSubtrees(Value, permittedAt[0], permittedAt[1], permitted)) return ncOutside;
  if (seenExcluded && !ReadSubtrees(Value, excludedAt[0], excludedAt[1], excluded)) return ncOutside;
  std::vector<TName> allowed, barred;
  for (int i = 0; i < permitted.GetCount(); ++i) allowed.push_back(NameOf(*permitted.GetItem(i), true));
  for (int i = 0; i < excluded.GetCount(); ++i) barred.push_back(NameOf(*excluded.GetItem(i), true));
  for (const TName& name : names) {
    if (name.Unread == urUnderAny) return ncUnreadable;
    if (name.Unread == urUnderItsForm) {
      // Not read in the form its constraints compare: any of them fails it.
      for (const std::vector<TName>* list : {&allowed, &barred})
        for (const TName& base : *list)
          if (base.Form == name.Form) return ncUnreadable;
      continue;
    }
    if (name.Mailbox) {
      // A base OpenSSL would turn into U-labels first is not compared here.
      for (const std::vector<TName>* list : {&allowed, &barred})
        for (const TName& base : *list)
          if (base.Form == fEmail && HasALabel(Lower(base.Text))) return ncUnreadable;
    }
    if (!Compared(name.Form)) {
      // A form not compared: refused when the CA constrains it.
      for (const std::vector<TName>* list : {&allowed, &barred})
        for (const TName& base : *list)
          if (base.Form == name.Form) return UnsupportedVerdict(name.Form);
      continue;
    }
    // The permitted subtrees of its form in order until one holds it,
    // then the excluded ones; a comparison the name or the base does not
    // allow fails it either way.
    bool formPermitted = false, inside = false;
    for (size_t i = 0; i < allowed.size() && !inside; ++i) {
      if (allowed[i].Form != name.Form) continue;
      formPermitted = true;
      const TMatch m = Within(name, allowed[i]);
      if (m == mInvalid) return ncUnreadable;
      inside = m == mInside;
    }
    if (formPermitted && !inside) return ncOutside;
    for (const TName& base : barred) {
      if (base.Form != name.Form) continue;
      const TMatch m = Within(name, base);
      if (m == mInvalid) return ncUnreadable;
      if (m == mInside) return ncOutside;
    }
  }
  return ncAllowed;
}

}  // namespace jvo::x509
