/*
 * Copies connection option records field by field and compares HTTP ones. Assign on the target
 * calls the source's virtual AssignTo, so the source's class decides which targets it accepts.
 * Each override tests the target before it writes, so a refused copy leaves the target as it was,
 * and copying an object to itself does nothing.
 */
#include "transport/connection_options.h"

#include "rtl/exception.h"

namespace jvo {

void TCRPersistentOptions::Assign(const TCRPersistentOptions* Source) {
  if (Source == nullptr)
    throw EConvertError(u"Cannot assign a nil to a " + ClassName());
  Source->AssignTo(this);
}

// Reached when the source's class has no override of its own, so every target is refused, null
// included.
void TCRPersistentOptions::AssignTo(TCRPersistentOptions* Dest) const { AssignError(Dest); }

void TCRPersistentOptions::AssignError(const TObject* Dest) const {
  throw EConvertError(u"Cannot assign a " + ClassName() + u" to a " +
                      (Dest != nullptr ? Dest->ClassName() : String(u"nil")));
}

namespace {
// Exact class-name match: a derived class is not a valid target.
template <class T>
T* SameClass(TCRPersistentOptions* Dest) {
  // The static_cast relies on this name test; a null Dest also gives null, which the callers turn
  // into an error.
  if (Dest != nullptr && Dest->ClassName() == T::ClassInfo()->ClassName()) return static_cast<T*>(Dest);
  return nullptr;
}
}  // namespace

void TProxyOptions::AssignTo(TCRPersistentOptions* Dest) const {
  TProxyOptions* d = SameClass<TProxyOptions>(Dest);
  if (d == nullptr) AssignError(Dest);
  if (d == this) return;
  d->Hostname = Hostname;
  d->Port = Port;
  d->Username = Username;
  d->Password = Password;
}

void THttpOptions::AssignTo(TCRPersistentOptions* Dest) const {
  if (!IsClassByName(Dest, THttpOptions::ClassInfo())) AssignError(Dest);
  // Every class named THttpOptions in the chain is this class.
  auto* d = dynamic_cast<THttpOptions*>(Dest);
  if (d == nullptr) AssignError(Dest);
  if (d == this) return;
  d->Enabled = Enabled;
  d->Url = Url;
  d->Username = Username;
  d->Password = Password;
  d->TrustServerCertificate = TrustServerCertificate;
  // The proxy record goes through its own Assign, so the target keeps its own object and receives
  // only the values.
  d->FProxyOptions.Assign(&FProxyOptions);
}

bool THttpOptions::Equals(const THttpOptions* HttpOptions) const {
  if (HttpOptions == nullptr) return false;
  // The proxy's four fields are compared here one by one; a field added to TProxyOptions takes
  // part only once it joins this chain.
  const TProxyOptions& a = FProxyOptions;
  const TProxyOptions& b = HttpOptions->FProxyOptions;
  return Url == HttpOptions->Url && Username == HttpOptions->Username && Password == HttpOptions->Password &&
         TrustServerCertificate == HttpOptions->TrustServerCertificate && a.Hostname == b.Hostname &&
         a.Port == b.Port && a.Username == b.Username && a.Password == b.Password;
}

void TSSLOptions::AssignTo(TCRPersistentOptions* Dest) const {
  TSSLOptions* d = SameClass<TSSLOptions>(Dest);
  if (d == nullptr) AssignError(Dest);
  if (d == this) return;
  // A field missing from this list would keep the target's old value without any error.
  d->Enabled = Enabled;
  d->CA = CA;
  d->Cert = Cert;
  d->Key = Key;
  d->Cipher = Cipher;
  d->IgnoreServerCertificateValidity = IgnoreServerCertificateValidity;
  d->IgnoreServerCertificateConstraints = IgnoreServerCertificateConstraints;
  d->TrustServerCertificate = TrustServerCertificate;
  d->ForceUseTrustServerCertificate = ForceUseTrustServerCertificate;
  d->IgnoreServerCertificateInsecurity = IgnoreServerCertificateInsecurity;
  d->IdentityDNSName = IdentityDNSName;
}

void TSSHOptions::AssignTo(TCRPersistentOptions* Dest) const {
  TSSHOptions* d = SameClass<TSSHOptions>(Dest);
  if (d == nullptr) AssignError(Dest);
  if (d == this) return;
  d->Enabled = Enabled;
  d->Hostname = Hostname;
  d->Port = Port;
  d->Username = Username;
  d->Password = Password;
  d->ClientKey = ClientKey;
  d->ClientKeyPassword = ClientKeyPassword;
  d->ServerKey = ServerKey;
  d->Path = Path;
}

}  // namespace jvo
