// The file storage: one file per object in a folder of its own per test;
// round trips of every kind of item through the folder, renames, password
// changes, names that would leave the folder, damaged files, the listing
// rules, the settings and the process-wide state.
#include "pki/storage_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "key_test_util.h"
#include "peer_util.h"
#include "pki/ec_curve.h"
#include "pki/storage_coding.h"
#include "rtl/ustring.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

namespace fs = std::filesystem;

uint8_t StoredCurveByName(const std::u16string& name) {
  for (int i = 0; i < kCurveCount; ++i)
    if (name == CurveParameters(static_cast<TScECName>(i)).CurveName) return static_cast<uint8_t>(i);
  throw std::runtime_error("no curve");
}

String U(const std::string& s) { return Utf8ToString(s); }

// Snapshot: every file below a folder with its contents.
std::map<std::string, TBytes> Snapshot(const std::string& folder) {
  std::map<std::string, TBytes> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[e.path().string()] = ReadFile(e.path().string());
  return out;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct TKeySet {
  std::vector<std::pair<String, std::unique_ptr<TAsymmetricKey>>> Keys;
  TKeySet() {
    auto add = [&](const char16_t* name, std::unique_ptr<TAsymmetricKey> key) {
      Keys.emplace_back(name, std::move(key));
    };
    auto gen = [](auto make) {
      auto k = std::make_unique<TAsymmetricKey>();
      make(*k);
      return k;
    };
    add(u"rsa", gen([](TAsymmetricKey& k) { k.Generate(aaRSA, 1024); }));
    add(u"dsa", gen([](TAsymmetricKey& k) { k.Generate(aaDSA, 1024); }));
    add(u"p256", gen([](TAsymmetricKey& k) { k.GenerateEC(StoredCurveByName(u"secp256r1")); }));
    add(u"k283", gen([](TAsymmetricKey& k) { k.GenerateEC(StoredCurveByName(u"sect283k1")); }));
    add(u"x25519", gen([](TAsymmetricKey& k) { k.GenerateEC(StoredCurveByName(u"Curve25519")); }));
    const size_t n = Keys.size();
    for (size_t i = 0; i < n; ++i)
      add((Keys[i].first + u"_pub").c_str(), KeyFromText(ExportText(*Keys[i].second, true, kfPEM)));
  }
};

const TKeySet& Keys() {
  static const TKeySet* set = new TKeySet();
  return *set;
}

std::unique_ptr<TScCertificate> Certificate() {
  auto cert = std::make_unique<TScCertificate>();
  cert->ImportFromFile(AsciiToString(SourcePath("fuzz/pki/corpus/x509_fuzz/rsa_extensions.der")));
  return cert;
}

std::unique_ptr<TCertificateRevocationList> Crl() {
  auto crl = std::make_unique<TCertificateRevocationList>();
  crl->ImportFromFile(AsciiToString(SourcePath("fuzz/pki/corpus/x509_fuzz/crl.der")));
  return crl;
}

std::unique_ptr<TStorageUser> User(const String& name, const TAsymmetricKey* key) {
  auto user = std::make_unique<TStorageUser>();
  user->SetName(name);
  user->SetAttribute1(u"first");
  user->SetAttribute2(u"second \u00e9");
  user->SetExtData(u"extra");
  user->SetSSHChannelPermissions(0x05);
  user->SetPassword(u"user secret");
  if (key != nullptr) {
    user->SetAuthentications(uaPublicKey | 0x04);
    user->SetKey(const_cast<TAsymmetricKey*>(key));
  }
  return user;
}

void ExpectSameUser(TStorageUser& a, TStorageUser& b) {
  EXPECT_EQ(a.Name(), b.Name());
  EXPECT_EQ(a.Attribute1(), b.Attribute1());
  EXPECT_EQ(a.Attribute2(), b.Attribute2());
  EXPECT_EQ(a.ExtData(), b.ExtData());
  EXPECT_EQ(a.SSHChannelPermissions(), b.SSHChannelPermissions());
  EXPECT_EQ(a.Authentications(), b.Authentications());
  EXPECT_EQ(a.PasswordHash(), b.PasswordHash());
  EXPECT_EQ(a.PasswordForRecord(), b.PasswordForRecord());
  ASSERT_EQ(a.Key() != nullptr, b.Key() != nullptr);
  if (a.Key() != nullptr) {
    EXPECT_TRUE(a.Key()->Equals(b.Key()));
  }
}

// Every exception of the storage is one of the runtime's, with a message.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    EXPECT_FALSE(e.Message().empty());
    return StringToUtf8(e.Message());
  }
  return std::string();
}

class FileStorageTest : public ::testing::Test {
 protected:
  FileStorageTest() : Dir("file_storage"), Folder(Dir.Path("store/sub")) {}

  std::unique_ptr<TFileCryptoStorage> Open(const String& password = u"store pw",
                                           TScSymmetricAlgorithm alg = saAES256_cbc) {
    auto s = std::make_unique<TFileCryptoStorage>();
    s->SetPath(U(Folder));
    s->SetPassword(password);
    s->SetAlgorithm(alg);
    return s;
  }
  std::string File(const std::string& name) const { return Folder + "/" + name; }

  TScratchDir Dir;
  std::string Folder;
};

TEST_F(FileStorageTest, EveryKindRoundTripsThroughRenameAndPasswordChange) {
  auto cert = Certificate();
  auto crl = Crl();
  const TAsymmetricKey& userKey = *Keys().Keys[0].second;
  auto alice = User(u"alice", &userKey);
  auto bob = User(u"bob", nullptr);
  {
    auto s = Open();
    ASSERT_EQ(s->Keys()->Count(), 0);
    for (const auto& [name, key] : Keys().Keys) {
      auto copy = std::make_unique<TAsymmetricKey>();
      copy->Assign(key.get());
      copy->SetName(name);
      s->Keys()->Add(copy.release());
    }
    TStorageUser* users[] = {alice.get(), bob.get()};
    for (TStorageUser* u : users) {
      auto copy = std::make_unique<TStorageUser>();
      copy->Assign(u);
      s->Users()->Add(copy.release());
    }
    auto c = std::make_unique<TScCertificate>();
    c->Assign(cert.get());
    c->SetName(u"server");
    s->Certificates()->Add(c.release());
    auto l = std::make_unique<TCertificateRevocationList>();
    l->Assign(crl.get());
    l->SetName(u"ca");
    s->CRLs()->Add(l.release());
  }
  // Files, modes and the folders the storage made.
  EXPECT_EQ(Mode(Dir.Path("store")), 0700u);
  EXPECT_EQ(Mode(Folder), 0700u);
  for (const char* f : {"rsa.key", "x25519_pub.key", "alice.usr", "bob.usr", "server.crt", "ca.crl"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Mode(File(f)), 0600u);
  }
  EXPECT_EQ(ReadFileText(File("rsa.key")).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(ReadFileText(File("alice.usr")).rfind("SBE2", 0), 0u);
  EXPECT_EQ(Snapshot(Folder).size(), Keys().Keys.size() + 4);

  auto expectAll = [&](TFileCryptoStorage& s, const std::u16string& suffix) {
    ASSERT_EQ(s.Keys()->Count(), static_cast<int>(Keys().Keys.size()));
    for (const auto& [name, key] : Keys().Keys) {
      SCOPED_TRACE(StringToUtf8(name));
      TAsymmetricKey* back = s.Keys()->GetItemByName(name + suffix);
      EXPECT_TRUE(back->Equals(key.get()));
      EXPECT_EQ(back->IsPrivate(), key->IsPrivate());
    }
    ExpectSameUser(*s.Users()->GetItemByName(u"alice" + suffix), *alice);
    ExpectSameUser(*s.Users()->GetItemByName(u"bob"), *bob);
    EXPECT_TRUE(s.Certificates()->GetItemByName(u"server" + suffix)->Equals(cert.get()));
    EXPECT_TRUE(s.CRLs()->GetItemByName(u"ca")->Equals(crl.get()));
  };
  {
    auto s = Open();
    expectAll(*s, u"");
    // Renames move the files; the user record follows its new name.
    for (const auto& [name, key] : Keys().Keys) s->Keys()->GetItemByName(name)->SetName(name + u"2");
    s->Users()->GetItemByName(u"alice")->SetName(u"alice2");
    s->Certificates()->GetItemByName(u"server")->SetName(u"server2");
    EXPECT_FALSE(fs::exists(File("rsa.key")));
    EXPECT_TRUE(fs::exists(File("rsa2.key")));
    s->ChangePassword(u"new pw");
    EXPECT_EQ(s->Password(), u"new pw");
  }
  alice->SetName(u"alice2");
  {
    auto s = Open(u"new pw");
    expectAll(*s, u"2");
  }
  {
    auto s = Open(u"store pw");
    EXPECT_THROW(s->Keys()->GetItemByName(u"rsa2"), Exception);
    EXPECT_EQ(ScCode([&] { s->Users()->GetItemByName(u"bob"); }), seWrongDataFormat);
  }
  // Nothing but the objects is left in the folder.
  EXPECT_EQ(Snapshot(Folder).size(), Keys().Keys.size() + 4);
}

TEST_F(FileStorageTest, NamesThatLeaveTheFolderAreRefused) {
  auto s = Open();
  auto kept = std::make_unique<TAsymmetricKey>();
  kept->Assign(Keys().Keys[2].second.get());
  kept->SetName(u"kept");
  TAsymmetricKey* keptKey = kept.get();
  s->Keys()->Add(kept.release());
  const auto before = Snapshot(Dir.Path());
  const std::u16string bad[] = {u"../escape", u"a/b", u"/tmp/abs", u"..", u".", std::u16string(u"a\0b", 3),
                                u"sub/../../x"};
  for (const std::u16string& name : bad) {
    SCOPED_TRACE(StringToUtf8(name));
    TAsymmetricKey key;
    key.Assign(Keys().Keys[2].second.get());
    key.SetName(name);
    EXPECT_EQ(ScCode([&] { s->Keys()->Add(&key); }), seInvalidInputArgs);
    EXPECT_EQ(key.List(), nullptr);
    EXPECT_EQ(ScCode([&] { keptKey->SetName(name); }), seInvalidInputArgs);
    EXPECT_EQ(keptKey->Name(), u"kept");
    EXPECT_EQ(Snapshot(Dir.Path()), before);
  }
  EXPECT_EQ(s->Keys()->Count(), 1);
  EXPECT_FALSE(fs::exists(Dir.Path("store/escape.key")));
  EXPECT_FALSE(fs::exists(Dir.Path("escape.key")));
}

TEST_F(FileStorageTest, DamagedFilesAndWrongPasswordsFailAndChangeNothing) {
  {
    auto s = Open();
    auto k = std::make_unique<TAsymmetricKey>();
    k->Assign(Keys().Keys[0].second.get());
    k->SetName(u"k");
    s->Keys()->Add(k.release());
    auto p = std::make_unique<TAsymmetricKey>();
    p->Assign(Keys().Keys[5].second.get());
    p->SetName(u"p");
    s->Keys()->Add(p.release());
    s->Users()->Add(User(u"u", Keys().Keys[2].second.get()).release());
    auto c = std::make_unique<TScCertificate>();
    c->Assign(Certificate().get());
    c->SetName(u"c");
    s->Certificates()->Add(c.release());
  }
  const auto good = Snapshot(Folder);
  struct Case {
    const char* file;
    const char* what;
    std::function<TBytes(const TBytes&)> damage;
  };
  auto truncate = [](size_t keep) { return [keep](const TBytes& b) { return TBytes(b.begin(), b.begin() + keep); }; };
  auto half = [](const TBytes& b) { return TBytes(b.begin(), b.begin() + b.size() / 2); };
  auto flip = [](size_t at) {
    return [at](const TBytes& b) {
      TBytes out = b;
      out[at] = out[at] == 'A' ? 'B' : 'A';
      return out;
    };
  };
  const Case cases[] = {
      {"u.usr", "truncated user", half},
      {"u.usr", "four bytes", truncate(4)},
      {"u.usr", "changed Base64", flip(70)},
      {"u.usr", "tag only and a line", [](const TBytes&) { return Ascii("SBE2\n"); }},
      {"u.usr", "garbage", [](const TBytes&) { return Ascii("not a stored object at all"); }},
      {"k.key", "truncated key", half},
      {"k.key", "changed key body", flip(100)},
      {"p.key", "truncated public key", half},
      {"c.crt", "truncated certificate", half},
      {"c.crt", "changed certificate length", flip(29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TBytes damaged = c.damage(good.at(File(c.file)));
    WriteFile(File(c.file), damaged);
    auto s = Open();
    const std::string name(c.file, std::string(c.file).find('.'));
    std::string message;
    if (std::string(c.file).ends_with(".usr"))
      message = ErrorOf([&] { s->Users()->GetItemByName(U(name)); });
    else if (std::string(c.file).ends_with(".key"))
      message = ErrorOf([&] { s->Keys()->GetItemByName(U(name)); });
    else
      message = ErrorOf([&] { s->Certificates()->GetItemByName(U(name)); });
    EXPECT_FALSE(message.empty());
    auto now = Snapshot(Folder);
    EXPECT_EQ(now.at(File(c.file)), damaged);
    now[File(c.file)] = good.at(File(c.file));
    EXPECT_EQ(now, good);
    WriteFile(File(c.file), good.at(File(c.file)));
  }
  // An empty file is no object.
  WriteFile(File("k.key"), std::string());
  EXPECT_EQ(ScCode([&] { Open()->Keys()->GetItemByName(u"k"); }), seObjectNotFound);
  WriteFile(File("k.key"), good.at(File("k.key")));

  // Wrong and missing passwords.
  for (const char16_t* password : {u"wrong", u""}) {
    SCOPED_TRACE(StringToUtf8(password));
    auto s = Open(password);
    EXPECT_FALSE(ErrorOf([&] { s->Keys()->GetItemByName(u"k"); }).empty());
    EXPECT_EQ(ScCode([&] { s->Users()->GetItemByName(u"u"); }), seWrongDataFormat);
    EXPECT_TRUE(s->Keys()->GetItemByName(u"p")->Ready());  // public keys are stored in the clear
    EXPECT_EQ(Snapshot(Folder), good);
  }
}

TEST_F(FileStorageTest, ChangePasswordRewritesEveryObjectOrNone) {
  {
    auto s = Open(u"old");
    for (int i : {0, 2, 5}) {
      auto k = std::make_unique<TAsymmetricKey>();
      k->Assign(Keys().Keys[i].second.get());
      k->SetName(Keys().Keys[i].first);
      s->Keys()->Add(k.release());
    }
    s->Users()->Add(User(u"u1", nullptr).release());
    s->Users()->Add(User(u"u2", Keys().Keys[1].second.get()).release());
  }
  WriteFile(File("_tmp.obj"), std::string("someone else's"));
  const auto good = Snapshot(Folder);

  // The same password: nothing happens.
  auto s = Open(u"old");
  s->ChangePassword(u"old");
  EXPECT_EQ(Snapshot(Folder), good);

  // One unreadable object stops the change before any file is replaced.
  WriteFile(File("u2.usr"), std::string("SBE2broken\n"));
  auto damaged = Snapshot(Folder);
  EXPECT_THROW(s->ChangePassword(u"new"), Exception);
  EXPECT_EQ(s->Password(), u"old");
  EXPECT_EQ(Snapshot(Folder), damaged);
  WriteFile(File("u2.usr"), good.at(File("u2.usr")));

  // A cipher that cannot encrypt PKCS#8 keys stops it too.
  s->SetAlgorithm(saBlowfish_cbc);
  EXPECT_EQ(ScCode([&] { s->ChangePassword(u"new"); }), seCipherNotSupported);
  EXPECT_EQ(Snapshot(Folder), good);
  s->SetAlgorithm(saAES256_cbc);

  // Read-only storages refuse.
  s->SetReadOnly(true);
  EXPECT_EQ(ScCode([&] { s->ChangePassword(u"new"); }), seChangingReadOnlyStorage);
  s->SetReadOnly(false);

  s->ChangePassword(u"new");
  auto after = Snapshot(Folder);
  EXPECT_EQ(after.size(), good.size());
  EXPECT_EQ(after.at(File("_tmp.obj")), good.at(File("_tmp.obj")));
  EXPECT_NE(after.at(File("rsa.key")), good.at(File("rsa.key")));
  EXPECT_NE(after.at(File("u1.usr")), good.at(File("u1.usr")));
  EXPECT_EQ(after.at(File("rsa_pub.key")), good.at(File("rsa_pub.key")));  // stored in the clear
  auto again = Open(u"new");
  EXPECT_TRUE(again->Keys()->GetItemByName(u"rsa")->Equals(Keys().Keys[0].second.get()));
  EXPECT_TRUE(again->Users()->GetItemByName(u"u2")->Key()->Equals(Keys().Keys[1].second.get()));
  EXPECT_EQ(again->Users()->GetItemByName(u"u1")->PasswordForRecord(), u"user secret");
}

TEST_F(FileStorageTest, AFailedSaveKeepsThePreviousFile) {
  auto s = Open();
  auto k = std::make_unique<TAsymmetricKey>();
  k->Assign(Keys().Keys[0].second.get());
  k->SetName(u"k");
  TAsymmetricKey* key = k.get();
  s->Keys()->Add(k.release());
  const auto before = Snapshot(Folder);
  s->SetAlgorithm(saBlowfish_cbc);  // no PBES2 identifier
  EXPECT_EQ(ScCode([&] { key->Assign(Keys().Keys[2].second.get()); }), seCipherNotSupported);
  EXPECT_EQ(Snapshot(Folder), before);
  // Users and public keys are still saved.
  s->Users()->Add(User(u"u", nullptr).release());
  EXPECT_TRUE(fs::exists(File("u.usr")));
}

TEST_F(FileStorageTest, AFolderThatCannotBeMadeIsAClearError) {
  WriteFile(Dir.Path("store"), std::string("a file, not a folder"));
  auto s = Open();
  EXPECT_EQ(s->Keys()->Count(), 0);
  auto user = User(u"u", nullptr);
  const std::string message = ErrorOf([&] { s->Users()->Add(user.get()); });
  EXPECT_NE(message.find("store"), std::string::npos) << message;
  EXPECT_EQ(user->List(), nullptr);
  EXPECT_EQ(s->Users()->Count(), 0);
  EXPECT_EQ(ReadFileText(Dir.Path("store")), "a file, not a folder");
}

TEST_F(FileStorageTest, ListingRenamesAndClearing) {
  auto s = Open(u"");
  EXPECT_EQ(s->Keys()->Count(), 0);  // the folder does not exist yet
  EXPECT_FALSE(fs::exists(Folder));
  auto pub = std::make_unique<TAsymmetricKey>();
  pub->Assign(Keys().Keys[5].second.get());
  pub->SetName(u"a");
  s->Keys()->Add(pub.release());
  const std::string text = ReadFileText(File("a.key"));
  WriteFile(File("B.KEY"), text);
  WriteFile(File("c.Key"), text);
  WriteFile(File("other.txt"), text);
  WriteFile(File(".key"), text);
  WriteFile(File("..key"), text);
  fs::create_directory(File("dir.key"));
  s->FreeLists();
  std::vector<String> names;
  s->Keys()->GetNames(names);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<String>{u"B", u"a", u"c"}));

  s->SetKeyExt(u"KEY");
  EXPECT_EQ(s->Keys()->Count(), 0);  // extensions are compared in lower case
  s->SetKeyExt(u"  key\t");
  EXPECT_EQ(s->KeyExt(), u"key");
  EXPECT_EQ(s->Keys()->Count(), 3);

  // A file that is not in the list blocks a rename to its name.
  WriteFile(File("taken.key"), text);
  TAsymmetricKey* a = s->Keys()->GetItemByName(u"a");
  EXPECT_EQ(ScCode([&] { a->SetName(u"taken"); }), seObjectAlreadyExists);
  EXPECT_EQ(a->Name(), u"a");
  EXPECT_EQ(ReadFileText(File("a.key")), text);
  EXPECT_EQ(ScCode([&] { a->SetName(u"B"); }), seDuplicateObjName);

  s->Keys()->DeleteAll();
  EXPECT_FALSE(fs::exists(File("a.key")));
  EXPECT_FALSE(fs::exists(File("B.KEY")));
  EXPECT_TRUE(fs::exists(File("taken.key")));
  s->DeleteStorage();
  EXPECT_FALSE(fs::exists(File("taken.key")));
  EXPECT_TRUE(fs::exists(File("other.txt")));  // not an object: the folder stays

  s->SetReadOnly(true);
  EXPECT_EQ(ScCode([&] { s->DeleteStorage(); }), seChangingReadOnlyStorage);
}

TEST_F(FileStorageTest, PathsAndSettings) {
  TFileCryptoStorage s;
  EXPECT_EQ(s.Path(), u".");
  EXPECT_EQ(s.Algorithm(), saTripleDES_cbc);
  // A relative path is taken from the folder current at load, whatever the
  // current folder is now.
  const std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(Dir.Path().c_str()), 0);
  s.SetPath(u"./rel");
  EXPECT_EQ(s.GetFullPath(), StorageBaseFolder() + u"/./rel");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(StorageBaseFolder(), U(cwd));
  s.SetPath(u"  /abs/olute \n");
  EXPECT_EQ(s.Path(), u"/abs/olute");
  EXPECT_EQ(s.GetFullPath(), u"/abs/olute");
  s.SetPath(u"");
  EXPECT_EQ(s.GetFullPath(), StorageBaseFolder());  // never the root folder

  // Setting the same text keeps the lists.
  auto store = Open(u"");
  auto pub = std::make_unique<TAsymmetricKey>();
  pub->Assign(Keys().Keys[5].second.get());
  pub->SetName(u"a");
  TAsymmetricKey* a = pub.get();
  store->Keys()->Add(pub.release());
  store->SetPath(store->Path());
  EXPECT_EQ(store->Keys()->FindItem(u"a"), a);

  // Settings: only what differs from the defaults, never the password.
  TStorageSettings settings;
  TFileCryptoStorage defaults;
  defaults.SetPassword(u"secret");
  defaults.WriteSettings(settings);
  EXPECT_TRUE(settings.Entries().empty());
  TFileCryptoStorage changed;
  changed.SetPassword(u"secret");
  changed.SetAlgorithm(saAES192_cbc);
  changed.SetStoreUserPassword(false);
  changed.SetReadOnly(true);
  changed.SetPath(u"/x/y");
  changed.SetUserExt(u"user");
  changed.SetCRLExt(u"rl");
  changed.WriteSettings(settings);
  std::vector<String> written;
  for (const auto& [name, value] : settings.Entries()) written.push_back(name);
  EXPECT_EQ(written, (std::vector<String>{u"ReadOnly", u"StoreUserPassword", u"Algorithm", u"Path", u"UserExt",
                                          u"CRLExt"}));
  TFileCryptoStorage loaded;
  loaded.ReadSettings(settings);
  EXPECT_TRUE(loaded.ReadOnly());
  EXPECT_FALSE(loaded.StoreUserPassword());
  EXPECT_EQ(loaded.Algorithm(), saAES192_cbc);
  EXPECT_EQ(loaded.Path(), u"/x/y");
  EXPECT_EQ(loaded.UserExt(), u"user");
  EXPECT_EQ(loaded.CRLExt(), u"rl");
  EXPECT_EQ(loaded.KeyExt(), u"key");
  EXPECT_EQ(loaded.Password(), u"");
  // Read as stored: no trimming.
  TStorageSettings raw;
  raw.WriteString(u"KeyExt", u" k ");
  loaded.ReadSettings(raw);
  EXPECT_EQ(loaded.KeyExt(), u" k ");
  raw.WriteString(u"Algorithm", u"saNothing");
  EXPECT_THROW(loaded.ReadSettings(raw), EConvertError);

  // AssignTo copies all but StoreUserPassword.
  TFileCryptoStorage copy;
  changed.AssignTo(copy);
  EXPECT_TRUE(copy.ReadOnly());
  EXPECT_TRUE(copy.StoreUserPassword());
  EXPECT_EQ(copy.Password(), u"secret");
  EXPECT_EQ(copy.Algorithm(), saAES192_cbc);
  EXPECT_EQ(copy.Path(), u"/x/y");
  EXPECT_EQ(copy.UserExt(), u"user");
}

// HOME names the home folder; without it the password database does.
TEST(FileStorageState, HomeFolderAndTheGlobalCrlStorage) {
  TScratchDir home("crl_home");
  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved != nullptr ? saved : "";
  ::setenv("HOME", "", 1);
  const String fromDatabase = HomeFolder();
  EXPECT_FALSE(fromDatabase.empty());
  ::setenv("HOME", home.Path().c_str(), 1);
  EXPECT_EQ(HomeFolder(), U(home.Path()));

  // The storage of revocation lists lives under the home folder and makes
  // its folder only when a list is stored.
  TFileCryptoStorage& crls = GlobalCrlStorage();
  EXPECT_EQ(&crls, &GlobalCrlStorage());
  EXPECT_EQ(crls.Path(), U(home.Path() + "/CRL"));
  EXPECT_EQ(crls.CRLs()->Count(), 0);
  EXPECT_FALSE(fs::exists(home.Path("CRL")));
  auto crl = Crl();
  crl->SetName(TCrlList::NameFromUrl(u"http://crl.example.test/ca.crl"));
  crls.CRLs()->Add(crl.release());
  EXPECT_TRUE(fs::exists(home.Path("CRL/7522e30447dbe5979a07e16cdb0c6aef74842ab9.crl")));
  crls.DeleteStorage();
  EXPECT_FALSE(fs::exists(home.Path("CRL")));
  ::setenv("HOME", savedHome.c_str(), 1);
}

// The key import reads a stored blob when nothing else matches.
TEST(KeyImportStoredBlob, BlobsOfKeyPacketsImport) {
  for (size_t i : {0u, 1u, 5u}) {
    const TAsymmetricKey& key = *Keys().Keys[i].second;
    const std::string blob =
        EncodeStoredBlob(ExportKeyPacket(const_cast<TAsymmetricKey&>(key)), saTripleDES_cbc, u"pw");
    auto back = KeyFromText(blob, "pw");
    EXPECT_TRUE(back->Equals(const_cast<TAsymmetricKey*>(&key)));
    EXPECT_THROW(KeyFromText(blob, "other"), EScError);
    const std::string plain = EncodeStoredBlob(ExportKeyPacket(const_cast<TAsymmetricKey&>(key)), saTripleDES_cbc, u"");
    EXPECT_TRUE(KeyFromText(plain)->Equals(const_cast<TAsymmetricKey*>(&key)));
  }
}

}  // namespace
}  // namespace jvo::test
