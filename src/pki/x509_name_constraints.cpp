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
// that is no string, fails under any constraints (as OpenSSL). A value
// that is not strict DER, or a subtree with a minimum other than 0 or any
// maximum (which RFC 5280 forbids), allows no name.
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

// EmailWithin: "user@host" one mailbox, "host" every mailbox at that host,
// ".host" every mailbox at a host below it.
bool EmailWithin(const std::string& Mail, const std::string& Base) {
  const size_t at = Mail.rfind('@');
  if (at == std::string::npos) return false;
  if (Base.find('@') != std::string::npos) return Mail == Base;
  const std::string host = Mail.substr(at + 1);
  if (!Base.empty() && Base.front() == '.') return EndsWith(host, Base);
  return host == Base;
}

// IpWithin: an address inside a network given as address and mask.
bool IpWithin(const TBytes& Address, const TBytes& Network) {
  if (Network.size() != 2 * Address.size()) return false;
  const size_t n = Address.size();
  for (size_t i = 0; i < n; ++i)
    if ((Address[i] & Network[n + i]) != (Network[i] & Network[n + i])) return false;
  return true;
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

// TextOf: the characters of an attribute in UTF-8 when OpenSSL reads them
// as a string, in lower case; false when it does not.
bool TextOf(const TAttributeTypeAndValue& a, std::string& Out) {
  if (!a.ValueUtf8(Out)) return false;
  Out = Lower(std::move(Out));
  return true;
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
  std::string Text;                     // DNS name, e-mail address or URI host (URI base), lower case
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
    case fDns:
    case fEmail:
    case fUri: return {form, Text(n.RawValue()), TBytes(), nullptr};
    case fIp: return {form, std::string(), n.RawValue(), nullptr};
    case fDirectory: return {form, std::string(), TBytes(), &n.DirectoryName()};
    default: return {form, std::string(), TBytes(), nullptr};
  }
}

bool Within(const TName& Name, const TName& Base) {
  if (Base.Form != Name.Form) return false;
  switch (Name.Form) {
    case fDns: return DnsWithin(Name.Text, Base.Text);
    case fEmail: return Name.Mailbox ? MailboxWithin(Name.Text, Base.Text) : EmailWithin(Name.Text, Base.Text);
    case fIp: return IpWithin(Name.Address, Base.Address);
    case fDirectory: return Name.Directory->BeginsWith(*Base.Directory);
    case fUri: return UriWithin(Name.Text, Base.Text);
    default: return false;
  }
}

// LooksLikeHostName: a common name that a host-name match would use.
// (One loop, no find: GCC 12 at -O3 warns falsely of an over-read in the
// memchr that find inlines.)
bool LooksLikeHostName(const std::string& s) {
  bool dot = false;
  for (const char c : s) {
    if (c == '.') dot = true;
    else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '*' || c == '_')) return false;
  }
  return dot;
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

  // The certificate's names: its subject (unless empty) and the e-mail
  // addresses in it, its subjectAltName entries, and for the end
  // certificate without DNS entries the common names a host-name match
  // would use.
  std::vector<TName> names;
  TDistinguishedName* subject = Subject.GetSubjectName();
  if (subject->GetAttributeCount() > 0)
    names.push_back({fDirectory, std::string(), TBytes(), subject, subject->Readable() ? urNone : urUnderItsForm});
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
  for (int r = 0; r < subject->GetRdnCount(); ++r) {
    TRelativeDistinguishedName* rdn = subject->GetRdn(r);
    for (int i = 0; i < rdn->GetCount(); ++i) {
      const TAttributeTypeAndValue& a = *rdn->GetItem(i);
      const String type = a.Type().Value();
      std::string value;
      if (type == u"1.2.840.113549.1.9.1") {
        // Compared as the IA5String it must be (its chunks joined).
        const bool ia5 = a.Readable() && a.ValueTag() == 0x16;
        if (ia5) value = Text(a.Value());
        names.push_back({fEmail, value, TBytes(), nullptr, ia5 ? urNone : urUnderAny});
      } else if (type == u"2.5.4.3" && IsEndCertificate && !anyDns) {
        if (!TextOf(a, value))
          names.push_back({fDns, std::string(), TBytes(), nullptr, urUnderAny});
        else if (LooksLikeHostName(value))
          names.push_back({fDns, value, TBytes(), nullptr});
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
          if (base.Form == fEmail && HasALabel(base.Text)) return ncUnreadable;
    }
    if (!Compared(name.Form)) {
      // A form not compared: refused when the CA constrains it.
      for (const std::vector<TName>* list : {&allowed, &barred})
        for (const TName& base : *list)
          if (base.Form == name.Form) return UnsupportedVerdict(name.Form);
      continue;
    }
    for (const TName& base : barred)
      if (Within(name, base)) return ncOutside;
    bool formPermitted = false, inside = false;
    for (size_t i = 0; i < allowed.size() && !inside; ++i) {
      if (allowed[i].Form != name.Form) continue;
      formPermitted = true;
      inside = Within(name, allowed[i]);
    }
    if (formPermitted && !inside) return ncOutside;
  }
  return ncAllowed;
}

}  // namespace jvo::x509
