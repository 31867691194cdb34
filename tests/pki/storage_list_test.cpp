// Storage lists and the memory storage: names, lazy materialising, moving
// items between storages, renames and the read-only flag.
#include "pki/storage_list.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "key_test_util.h"
#include "rtl/ustring.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

// Builds a user that belongs to no list yet. The caller owns it until Add succeeds; from then on
// the list does, which is why the tests release their unique_ptr afterwards.
std::unique_ptr<TStorageUser> ReadyUser(const String& name, const String& attribute = u"a1") {
  auto user = std::make_unique<TStorageUser>();
  user->SetName(name);
  user->SetAttribute1(attribute);
  user->MarkLoaded();
  return user;
}

// TRecordingStorage: keeps user records (name -> Attribute1) in a map and
// logs every storage call, so a test sees what a list asks of its storage.
class TRecordingStorage : public TCryptoStorage {
 public:
  // Logs before it looks anything up, so a failed load is recorded too. A missing record or an
  // item that is not a user raises seObjectNotFound.
  void LoadItem(TStorageItem* Item) override {
    log += "load " + StringToUtf8(Item->Name()) + ";";
    auto* user = dynamic_cast<TStorageUser*>(Item);
    auto it = users.find(Item->Name());
    if (user == nullptr || it == users.end()) RaiseScError(seObjectNotFound);
    // Setting an attribute on a listed, ready user writes it to the storage. The loading flag
    // around the setter keeps a load from being answered with a save, so the log shows "load
    // alice;" alone.
    user->SetLoading(true);
    user->SetAttribute1(it->second);
    user->SetLoading(false);
    user->MarkLoaded();
  }
  // Only users are kept in the map. Other items, such as the key of the blob test, leave just
  // their "save" entry in the log.
  void SaveItem(TStorageItem* Item) override {
    log += "save " + StringToUtf8(Item->Name()) + ";";
    if (auto* user = dynamic_cast<TStorageUser*>(Item)) users[Item->Name()] = user->Attribute1();
  }
  void DeleteItem(TStorageItem* Item) override {
    log += "delete " + StringToUtf8(Item->Name()) + ";";
    users.erase(Item->Name());
  }
  // The "!" in the log marks a call with MustExist set. The item still carries its old name here,
  // since that is the key the record is looked up by.
  void RenameItem(TStorageItem* Item, const String& NewName, bool MustExist) override {
    log += "rename " + StringToUtf8(Item->Name()) + ">" + StringToUtf8(NewName) + (MustExist ? "!" : "") + ";";
    // Map keys are const, so the node is taken out, given the new key and put back; the stored
    // value moves along untouched. An unknown name gives an empty node and changes nothing.
    auto node = users.extract(Item->Name());
    if (!node.empty()) {
      node.key() = NewName;
      users.insert(std::move(node));
    }
  }
  // Names come out in map order, that is sorted. For any class but users the list stays empty.
  void GetItemNames(const TClassInfo* ItemClass, std::vector<String>& Names) override {
    log += "names;";
    if (ItemClass == TStorageUser::ClassInfo())
      for (const auto& [name, value] : users) Names.push_back(name);
  }
  void ClearStorage() override {
    // The records go first and the lists after them, so a list built later asks for names again
    // and finds none.
    users.clear();
    FreeLists();
  }

  std::map<String, String> users;
  std::string log;
};

// The URL is hashed exactly as written: the two spellings that differ only in the case of scheme
// and host give different names. The accented letter enters the hash as its two UTF-8 bytes.
TEST(StorageList, NameFromUrlIsTheHexSha1OfTheUtf8Text) {
  const struct {
    std::u16string url;
    const char* name;
  } cases[] = {
      {u"http://crl.example.test/ca.crl", "7522e30447dbe5979a07e16cdb0c6aef74842ab9"},
      {u"HTTP://CRL.EXAMPLE.TEST/ca.crl", "598e22ed1f77eca50427c83d7fda59f91bce622f"},
      {u"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {u"http://x/\u00e9", "2887452d322883b5cb746f96c08066b74fe299b3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.url));
    EXPECT_EQ(StringToUtf8(TCrlList::NameFromUrl(c.url)), c.name);
  }
}

TEST(StorageList, MemoryStorageNamesAndErrors) {
  TMemoryCryptoStorage storage;
  EXPECT_EQ(storage.Users()->Count(), 0);
  EXPECT_EQ(storage.Keys()->Count(), 0);
  EXPECT_EQ(storage.Certificates()->Count(), 0);
  EXPECT_EQ(storage.CRLs()->Count(), 0);

  TUserList* users = storage.Users();
  auto alice = ReadyUser(u"alice");
  auto bob = ReadyUser(u"Bob");
  users->Add(alice.get());
  users->Add(bob.get());
  EXPECT_EQ(alice->List(), users);
  // Lookup ignores case, while GetNames below returns the names as they were spelled and in the
  // order they were added.
  EXPECT_EQ(users->FindItem(u"ALICE"), alice.get());
  EXPECT_EQ(users->GetItemByName(u"bob"), bob.get());
  EXPECT_EQ(users->FindItem(u"carol"), nullptr);
  try {
    users->GetItemByName(u"carol");
    FAIL();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seObjectNotFound);
    EXPECT_EQ(StringToUtf8(e.Message()), "Object \"carol\" not found");
  }
  std::vector<String> names;
  users->GetNames(names);
  EXPECT_EQ(names, (std::vector<String>{u"alice", u"Bob"}));

  auto twin = ReadyUser(u"ALICE");
  auto unnamed = ReadyUser(u"");
  auto notReady = std::make_unique<TStorageUser>();
  notReady->SetName(u"dave");
  // SetName marks a user ready; this one must not be.
  notReady->SetReady(false);
  TAsymmetricKey key;
  // Each item breaks one rule: a name that differs from "alice" only in case, an empty name, an
  // item that is not ready, and a key offered to a user list.
  const struct {
    TStorageItem* item;
    int code;
  } refused[] = {
      {twin.get(), seDuplicateObjName},
      {unnamed.get(), seObjNameMissing},
      {notReady.get(), seStorageNoSet},
      {&key, seInvalidObjectClass},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(ScCode([&] { users->Add(r.item); }), r.code);
    // A refused item must not point at the list. It still belongs to the test, which destroys it
    // at the end of the scope.
    EXPECT_EQ(r.item->List(), nullptr);
  }
  EXPECT_EQ(users->Count(), 2);

  // A rename onto another entry's name (in any case) is refused; a free name
  // is taken by the entry.
  EXPECT_EQ(ScCode([&] { bob->SetName(u"Alice"); }), seDuplicateObjName);
  EXPECT_EQ(bob->Name(), u"Bob");
  bob->SetName(u"robert");
  EXPECT_EQ(users->FindItem(u"Robert"), bob.get());
  EXPECT_EQ(users->FindItem(u"bob"), nullptr);
  EXPECT_EQ(ScCode([&] { static_cast<TStoredItemList*>(users)->SetItem(0, &key); }), seInvalidObjectClass);
  // With two entries the valid indices are 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(ScCode([&] { users->GetItem(2); }), seInvalidInputArgs);

  // The lists own their items: hand the two over.
  alice.release();
  bob.release();
}

TEST(StorageList, MemoryStorageDetachedEntryAndDeleteStorage) {
  TMemoryCryptoStorage storage;
  TUserList* users = storage.Users();
  auto alice = ReadyUser(u"alice");
  users->Add(alice.get());
  users->Add(ReadyUser(u"bob").release());

  // Detaching from the item's side gives the object back to the test but leaves its entry in the
  // list, so the count stays 2. Reading that entry then fails, as a memory storage has no record
  // from which to rebuild it.
  alice->SetList(nullptr);
  EXPECT_EQ(alice->List(), nullptr);
  EXPECT_EQ(users->Count(), 2);
  EXPECT_EQ(ScCode([&] { users->GetItem(0); }), seObjectNotFound);

  // Clearing the storage removes every entry, the one whose payload cannot
  // be loaded too.
  storage.DeleteStorage();
  EXPECT_EQ(users->Count(), 0);
  // The detached object is no longer the list's to free, so it survives the clearing, and its
  // unique_ptr destroys it.
  EXPECT_TRUE(alice->Ready());
}

TEST(StorageList, ReadOnlyRefusesChangesAndFreesTheLists) {
  TMemoryCryptoStorage storage;
  storage.Users()->Add(ReadyUser(u"alice").release());
  // Switching to read-only drops the lists. In a memory storage they are the only place the items
  // live, so alice is gone and the count below is 0.
  storage.SetReadOnly(true);
  EXPECT_EQ(storage.Users()->Count(), 0);
  auto bob = ReadyUser(u"bob");
  EXPECT_EQ(ScCode([&] { storage.Users()->Add(bob.get()); }), seChangingReadOnlyStorage);
  EXPECT_EQ(bob->List(), nullptr);
  EXPECT_EQ(ScCode([&] { storage.DeleteStorage(); }), seChangingReadOnlyStorage);
  storage.SetReadOnly(false);
  // The refused Add left bob with the unique_ptr, so the same object can be added once the flag is
  // off.
  storage.Users()->Add(bob.release());
  EXPECT_EQ(storage.Users()->Count(), 1);
}

TEST(StorageList, ListsLoadNamesFirstAndPayloadsOnDemand) {
  TRecordingStorage storage;
  storage.users = {{u"alice", u"from disk"}, {u"bob", u"b"}};
  TUserList* users = storage.Users();
  // Asking for the list fetches the names only. Count works from these, and a payload is loaded
  // when its entry is first looked up.
  EXPECT_EQ(storage.log, "names;");
  EXPECT_EQ(users->Count(), 2);
  TStorageUser* alice = users->FindItem(u"Alice");
  EXPECT_EQ(storage.log, "names;load alice;");
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(alice->Ready());
  EXPECT_EQ(alice->Attribute1(), u"from disk");
  EXPECT_EQ(users->FindItem(u"alice"), alice);
  // The second lookup returns the object made by the first, so the log has not grown.
  EXPECT_EQ(storage.log, "names;load alice;");

  // Changes and renames go to the storage; a stored object must exist when
  // the item is ready.
  storage.log.clear();
  alice->SetAttribute1(u"changed");
  alice->SetName(u"alicia");
  // The attribute change saves at once under the old name. The rename then moves the record, with
  // "!" because alice is ready, and a second save follows under the new name.
  EXPECT_EQ(storage.log, "save alice;rename alice>alicia!;save alicia;");
  EXPECT_EQ(storage.users.at(u"alicia"), u"changed");

  storage.log.clear();
  // Remove deletes the stored record and also releases the object, so the caller has to delete it.
  users->Remove(alice);
  EXPECT_EQ(storage.log, "delete alicia;");
  EXPECT_EQ(alice->List(), nullptr);
  delete alice;
  EXPECT_EQ(users->Count(), 1);

  // A reload after FreeLists sees the storage again, not the old objects.
  storage.FreeLists();
  storage.log.clear();
  EXPECT_EQ(storage.Users()->Count(), 1);
  EXPECT_EQ(storage.log, "names;");
}

TEST(StorageList, AddingFromAnotherStorageLeavesADetachedCopy) {
  TRecordingStorage a, b;
  a.users = {{u"alice", u"payload"}};
  TStorageUser* original = a.Users()->GetItemByName(u"alice");
  a.log.clear();

  // The list of b takes over the very object that a handed out, and a is left with a copy under
  // the same name. Adding is therefore no move between storages: the record in a stays, and a's
  // log shows no delete.
  b.Users()->Add(original);
  EXPECT_EQ(b.log, "names;save alice;");
  EXPECT_EQ(b.users.at(u"alice"), u"payload");
  EXPECT_EQ(original->List(), b.Users());
  EXPECT_EQ(a.log, "");
  EXPECT_EQ(a.users.count(u"alice"), 1u);

  TStorageUser* copy = a.Users()->GetItemByName(u"alice");
  EXPECT_NE(copy, original);
  EXPECT_EQ(copy->List(), a.Users());
  // The copy already has its payload, taken from the object in memory; the empty log of a shows
  // that no load was needed.
  EXPECT_TRUE(copy->Ready());
  EXPECT_EQ(copy->Attribute1(), u"payload");
  EXPECT_EQ(a.log, "");
}

TEST(StorageList, FindBySubjectTakesTheFirstMatchInListOrder) {
  TMemoryCryptoStorage storage;
  TCertificateList* certs = storage.Certificates();
  const char* files[] = {"rsa_extensions.der", "dsa.der", "v1.der"};
  std::vector<TScCertificate*> loaded;
  for (const char* file : files) {
    auto cert = std::make_unique<TScCertificate>();
    cert->ImportFromFile(AsciiToString(SourcePath(std::string("fuzz/pki/corpus/x509_fuzz/") + file)));
    cert->SetName(AsciiToString(file));
    certs->Add(cert.get());
    // The list owns the certificate from here on; the raw pointers only keep the order of adding
    // for the checks below.
    loaded.push_back(cert.release());
  }
  for (TScCertificate* cert : loaded) {
    // The certificate found need not be the one asked about, as two files could share a subject.
    // The loop below demands only that nothing before it in the list has that subject.
    TScCertificate* found = certs->FindBySubject(cert->GetSubjectName());
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->GetSubjectName()->Equals(cert->GetSubjectName()));
    // The first in list order with that subject.
    for (TScCertificate* earlier : loaded) {
      if (earlier == found) break;
      EXPECT_FALSE(earlier->GetSubjectName()->Equals(cert->GetSubjectName()));
    }
  }
  TDistinguishedName nobody;
  EXPECT_EQ(certs->FindBySubject(&nobody), nullptr);
}

TEST(StorageList, KeyPublicBlobRoundTripSavesTheKey) {
  TAsymmetricKey source;
  source.Generate(aaRSA, 512);
  const TBytes blob = GetKeyPublicBlob(&source);
  EXPECT_EQ(blob, source.GetSSHPublicBlob());

  TRecordingStorage storage;
  auto key = std::make_unique<TAsymmetricKey>();
  key->Generate(aaRSA, 512);
  key->SetName(u"k");
  storage.Keys()->Add(key.get());
  storage.log.clear();
  // Replaces the generated key pair by the public half of another key. The key is in a list, so
  // the change is saved, once, and the private part is gone afterwards.
  SetKeyPublicBlob(key.get(), blob);
  EXPECT_EQ(storage.log, "save k;");
  EXPECT_TRUE(key->Ready());
  EXPECT_FALSE(key->IsPrivate());
  EXPECT_EQ(GetKeyPublicBlob(key.get()), blob);
  // The list has owned the key since Add; letting the unique_ptr free it as well would destroy it
  // twice.
  key.release();

  // A damaged blob leaves the key without payload; nothing is saved.
  storage.log.clear();
  TAsymmetricKey* listed = storage.Keys()->GetItem(0);
  // The first 20 bytes break off inside the blob. The old payload must not survive the failed
  // import, and no save may overwrite the stored key.
  EXPECT_NE(ScCode([&] { SetKeyPublicBlob(listed, TBytes(blob.begin(), blob.begin() + 20)); }), -1);
  EXPECT_FALSE(listed->Ready());
  EXPECT_EQ(storage.log, "");

  TAsymmetricKey empty;
  EXPECT_EQ(ScCode([&] { GetKeyPublicBlob(&empty); }), seStorageNoSet);
}

}  // namespace
}  // namespace jvo::test
