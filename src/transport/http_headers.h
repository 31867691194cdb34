// Header collections of the HTTP client and the request's cache setting.
//
// TScWebHeaderCollection: an unsorted name/value list (duplicates stay in
// arrival order; lookups find the first, names compared without regard to
// ASCII case). ToString gives "Name: value" CR LF per pair; Text gives
// "Name=value" CR LF per pair and, written, rebuilds the list from such
// lines (a line without '=' is a name with an empty value).
//
// TScWebRequestHeaderCollection: the further headers of a request. Before a
// pair is stored: a name or value holding CR, LF or NUL, or a name that is
// empty or holds ':' or a blank, raises HttpException "Invalid character in
// the '<name>' header" (a header must never be able to add lines to the
// request); then the OnCheckNewHeader event decides when it is assigned,
// otherwise one of the 19 names that only the request's properties may set
// raises "The '<name>' header must be modified using the appropriate
// property or method". ToString is the request head's header block, built
// by the owning request.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/value_string_lists.h"
#include "rtl/ustring.h"
#include "transport/connection_options.h"

namespace jvo {

class TCRHttpWebRequest;
class TCRHttpWebResponse;

enum TScRequestCacheLevel : uint8_t { clDefault, clNoCacheNoStore, clReload };

class TScRequestCachePolicy : public TCRPersistentOptions {
  JVO_CLASS(TScRequestCachePolicy, TCRPersistentOptions)
 public:
  explicit TScRequestCachePolicy(TScRequestCacheLevel RequestCacheLevel = clDefault) : Level(RequestCacheLevel) {}
  void AssignTo(TCRPersistentOptions* Dest) const override;
  TScRequestCacheLevel Level;
};

using TScOnCheckNewStrValueEvent = std::function<void(const String& Key, const String& Value)>;

class TScWebHeaderCollection : public TStrValueStringList {
 public:
  virtual String ToString() const;
  String GetText() const;
  void SetText(const String& Value);
  TScOnCheckNewStrValueEvent OnCheckNewHeader;
};

class TScWebRequestHeaderCollection : public TScWebHeaderCollection {
 public:
  explicit TScWebRequestHeaderCollection(TCRHttpWebRequest* Owner) : FOwner(Owner) {}
  String ToString() const override;

 protected:
  void CheckItem(const String& key, const String& value) override;

 private:
  TCRHttpWebRequest* FOwner;
};

class TScWebResponseHeaderCollection : public TScWebHeaderCollection {
 public:
  explicit TScWebResponseHeaderCollection(TCRHttpWebResponse* Owner) : FOwner(Owner) {}
  TCRHttpWebResponse* Owner() const { return FOwner; }

 private:
  TCRHttpWebResponse* FOwner;
};

// CheckHeaderText: raises the invalid-character HttpException above when
// Name or Value could break the request head.
void CheckHeaderText(const String& Name, const String& Value);

}  // namespace jvo
