// TFileCryptoStorage: the storage that keeps each key, user, certificate and
// revocation list in a file of its own inside one folder, named
// "<item name>.<extension>" with one extension per kind of item. The file
// contents are those of storage_coding.h: keys with a private part as
// password-encrypted PKCS#8, public keys, certificates and revocation lists
// as PEM, users as a stored blob (encrypted when the storage has a password).
//
// Files on disk:
// - an item name is a file name, never a path: a name holding "/" or NUL,
//   and the names "." and "..", are refused (seInvalidInputArgs) before any
//   file is touched;
// - every write goes to a fresh temporary file of the folder (mode 0600),
//   is flushed to disk and then renamed over the item's file, so a failed
//   or interrupted save never leaves a half-written object;
// - folders the storage creates are made with mode 0700;
// - ChangePassword re-encodes every key and user in memory first and
//   replaces the files only when all of them were read and written; any
//   failure leaves the folder and the password as they were.
//
// Every file operation runs under the storage lock (the lists take it before
// they call the storage).
#pragma once

#include <utility>
#include <vector>

#include "pki/sc_algorithms.h"
#include "pki/storage_list.h"

namespace jvo {

// TStorageSettings: a component's settings as named texts in the order they
// were written (what a settings file or form keeps of it).
class TStorageSettings {
 public:
  void WriteString(const String& Name, const String& Value);
  // ReadString: false when Name was not written.
  bool ReadString(const String& Name, String& Value) const;
  const std::vector<std::pair<String, String>>& Entries() const { return FEntries; }
  void Clear() { FEntries.clear(); }

 private:
  std::vector<std::pair<String, String>> FEntries;
};

class TFileCryptoStorage : public TCryptoStorage {
  JVO_CLASS(TFileCryptoStorage, TCryptoStorage)
 public:
  TFileCryptoStorage();
  // The password is wiped.
  ~TFileCryptoStorage() override;

  void LoadItem(TStorageItem* Item) override;
  void SaveItem(TStorageItem* Item) override;
  void DeleteItem(TStorageItem* Item) override;
  void RenameItem(TStorageItem* Item, const String& NewName, bool MustExist) override;
  void GetItemNames(const TClassInfo* ItemClass, std::vector<String>& Names) override;
  void ClearStorage() override;

  // ChangePassword: every key and user is read with the current password
  // and written with NewPassword; all of them or none (see above).
  // Certificates and revocation lists are stored in the clear and are not
  // touched. Nothing happens when NewPassword is the current password.
  void ChangePassword(const String& NewPassword);

  const String& Password() const { return FPassword; }
  // SetPassword: the old text is wiped.
  void SetPassword(const String& Value);
  TScSymmetricAlgorithm Algorithm() const { return FAlgorithm; }
  void SetAlgorithm(TScSymmetricAlgorithm Value) { FAlgorithm = Value; }

  // Path (default ".") and the extensions without the dot (defaults "key",
  // "usr", "crt", "crl"). A writer given a different text stores it without
  // the blanks and control characters at both ends and frees the lists.
  const String& Path() const { return FPath; }
  void SetPath(const String& Value);
  const String& KeyExt() const { return FKeyExt; }
  void SetKeyExt(const String& Value);
  const String& UserExt() const { return FUserExt; }
  void SetUserExt(const String& Value);
  const String& CertificateExt() const { return FCertificateExt; }
  void SetCertificateExt(const String& Value);
  const String& CRLExt() const { return FCRLExt; }
  void SetCRLExt(const String& Value);

  // GetFullPath: Path; a Path beginning with "." is taken relative to the
  // process's current folder at library load (StorageBaseFolder).
  String GetFullPath() const;
  // GetExtension: the extension configured for the exact item class.
  const String& GetExtension(const TClassInfo* ItemClass) const;
  // GetFileName: the file of Item (seNullName without a name); ForWrite
  // creates the folder and its missing parents first.
  String GetFileName(const TStorageItem* Item, bool ForWrite);

  // AssignTo: ReadOnly (the lists are kept), Algorithm and Password, then
  // Path and the extensions through their writers. StoreUserPassword is not
  // copied.
  void AssignTo(TFileCryptoStorage& Dest) const;

  // WriteSettings: the settings that differ from their defaults: ReadOnly,
  // StoreUserPassword, Algorithm, then Path, KeyExt, UserExt,
  // CertificateExt and CRLExt. The password is never written (a settings
  // file is not a place for it). ReadSettings restores them: ReadOnly
  // through SetReadOnly; Path and the extensions straight into their
  // fields, as stored, without freeing the lists.
  void WriteSettings(TStorageSettings& Settings) const;
  void ReadSettings(const TStorageSettings& Settings);

 private:
  void SetField(String& Field, const String& Value);
  String FolderWithSlash() const;
  String FileOf(const String& Name, const TClassInfo* ItemClass) const;
  void ForceFolder();

  String FPassword;
  TScSymmetricAlgorithm FAlgorithm = saTripleDES_cbc;
  String FPath;
  String FKeyExt;
  String FUserExt;
  String FCertificateExt;
  String FCRLExt;
};

// StorageBaseFolder: the process's current folder when the library was
// loaded (the base of storage paths that begin with ".").
String StorageBaseFolder();
// HomeFolder: HOME, or the current user's home folder from the password
// database when HOME is empty.
String HomeFolder();
// GlobalCrlStorage: the process-wide storage of revocation lists in
// HomeFolder() + "/CRL". The object is made on first use; its folder is
// created only when a list is stored in it.
TFileCryptoStorage& GlobalCrlStorage();

}  // namespace jvo
