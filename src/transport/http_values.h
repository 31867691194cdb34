// The small value classes of the HTTP client: the protocol version, a user's
// credentials and the HTTP proxy. Each copies itself through Assign/AssignTo
// (the persistent base of connection_options.h): AssignTo copies into an
// object of its own class (or a descendant) and refuses anything else with
// EConvertError "Cannot assign a <source> to a <dest>".
//
// TScVersion::Parse accepts "major.minor[.build[.revision]]" of decimal
// digits only; anything else (no dot, a fourth dot, a non-digit, an empty or
// out-of-range part) raises EConvertError "Invalid version format", the
// parts set before the failure staying set. ToString writes build and
// revision only when they are 0 or more (so 1.1 with revision 5 and no
// build is "1.1.5").
#pragma once

#include <cstdint>

#include "rtl/ustring.h"
#include "transport/connection_options.h"

namespace jvo {

class TScVersion : public TCRPersistentOptions {
  JVO_CLASS(TScVersion, TCRPersistentOptions)
 public:
  TScVersion() = default;
  TScVersion(int32_t AMajor, int32_t AMinor, int32_t ABuild = -1, int32_t ARevision = -1)
      : Major(AMajor), Minor(AMinor), Build(ABuild), Revision(ARevision) {}
  void AssignTo(TCRPersistentOptions* Dest) const override;
  bool IsEqual(const TScVersion* Obj) const;
  void Parse(const String& Value);
  String ToString() const;

  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Build = -1;
  int32_t Revision = -1;
};

class TScNetworkCredential : public TCRPersistentOptions {
  JVO_CLASS(TScNetworkCredential, TCRPersistentOptions)
 public:
  ~TScNetworkCredential() override;
  void AssignTo(TCRPersistentOptions* Dest) const override;

  String Domain;
  // The password is overwritten with zeros when the object goes.
  String Password;
  String UserName;
};

class TScWebProxy : public TCRPersistentOptions {
  JVO_CLASS(TScWebProxy, TCRPersistentOptions)
 public:
  void AssignTo(TCRPersistentOptions* Dest) const override;
  TScNetworkCredential& Credentials() { return FCredentials; }
  const TScNetworkCredential& Credentials() const { return FCredentials; }
  // SetCredentials copies Value into the owned object.
  void SetCredentials(const TScNetworkCredential* Value) { FCredentials.Assign(Value); }

  String Address;  // empty: no proxy
  int32_t Port = 8080;

 private:
  TScNetworkCredential FCredentials;
};

// TryParseDecimal: s is one or more ASCII digits whose value is at most Max;
// no sign, no blanks.
bool TryParseDecimal(StringView s, int64_t Max, int64_t& Value);
// StrToIntStrict: TryParseDecimal up to INT32_MAX with an optional leading
// '-'; otherwise EConvertError "'<s>' is not a valid integer value".
int32_t StrToIntStrict(const String& s);

}  // namespace jvo
