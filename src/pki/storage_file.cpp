// File storage (see storage_file.h).
#include "pki/storage_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/ct_utils.h"
#include "foundation/file_io.h"
#include "pki/storage_coding.h"
#include "rtl/fork_locks.h"
#include "rtl/ustring.h"

namespace jvo {

namespace {

// These defaults serve twice: the constructor fills the fields with them, and WriteSettings leaves
// out a setting that still equals its default. Changing one therefore changes the meaning of
// settings saved without that entry.
constexpr char16_t kDefaultPath[] = u".";
constexpr char16_t kDefaultKeyExt[] = u"key";
constexpr char16_t kDefaultUserExt[] = u"usr";
constexpr char16_t kDefaultCertificateExt[] = u"crt";
constexpr char16_t kDefaultCrlExt[] = u"crl";
// Temporary files start with this text and end in six random characters;
// their extension (from the last ".") is never one of an item kind.
constexpr char kTempPattern[] = ".jvotmp-XXXXXX";

std::string Native(const String& Path) { return StringToUtf8(Path); }

// The error code is a parameter, so a caller can save errno before cleanup calls that may change
// it, as ReadWholeFile and RenameItem do.
[[noreturn]] void RaiseOsError(const char* What, const std::string& Path, int Code) {
  throw EFileError(Utf8ToString(std::string(What) + " \"" + Path + "\": " + std::strerror(Code)));
}

// The characters are overwritten before clear(), which alone would only reset the length and leave
// the text in memory. The size is counted in bytes: 8 characters make 16 bytes.
void WipeString(String& Text) {
  if (!Text.empty()) SecureZero(Text.data(), Text.size() * sizeof(char16_t));
  Text.clear();
}

// Wipes the referenced array on every way out of a scope, exceptions included. It keeps only a
// reference, so it must be declared after the array, to be destroyed before it.
class TWipeBytes {
 public:
  explicit TWipeBytes(TBytes& Bytes) : FBytes(Bytes) {}
  ~TWipeBytes() { SecureZero(FBytes); }
  TWipeBytes(const TWipeBytes&) = delete;
  TWipeBytes& operator=(const TWipeBytes&) = delete;

 private:
  TBytes& FBytes;
};

// Overwrites the stream's own buffer in place; the const_cast is needed because Bytes() is read
// here through a const reference. The stream keeps its size and then holds zeros.
void WipeStream(TBytesStream& Stream) {
  const TBytes& b = Stream.Bytes();
  if (!b.empty()) SecureZero(const_cast<uint8_t*>(b.data()), b.size());
}

// CheckSafeName: an item name must be one file name inside the folder.
void CheckSafeName(const String& Name) {
  // A slash would lead into another folder, and a zero character would cut the path short where it
  // is passed on as a C string. "a/b" and ".." are refused, while "..a" is an ordinary file name
  // and passes.
  const bool unsafe = Name == u"." || Name == u".." || Name.find(u'/') != String::npos ||
                      Name.find(char16_t(0)) != String::npos;
  if (unsafe)
    throw EScError::CreateFmt(u"The object name \"%s\" is not a file name of the storage folder", seInvalidInputArgs,
                              Name);
}

// The extension becomes the tail of the same path as the name, so the slash and the zero character
// are refused here for the same reasons.
void CheckSafeExtension(const String& Ext) {
  if (Ext.find(u'/') != String::npos || Ext.find(char16_t(0)) != String::npos)
    throw EScError::CreateFmt(u"The file extension \"%s\" is not valid", seInvalidInputArgs, Ext);
}

// lstat does not follow links, so a symbolic link counts as an existing file even when its target
// is gone. A folder does not count.
bool FileExists(const std::string& Path) {
  struct stat st {};
  return ::lstat(Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// stat follows links, so a link to a folder counts as a folder, unlike in FileExists.
bool IsDirectory(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// TTempFile: a temporary file of a folder, removed by the destructor unless
// it was renamed away.
class TTempFile {
 public:
  // Folder must end in a slash, since the pattern is simply appended. mkostemp creates the file
  // under a free name and writes that name back into the pattern. FPath is set only after success,
  // and the file lies in the target's folder so that a later rename stays within one file system.
  explicit TTempFile(const std::string& Folder) {
    std::string pattern = Folder + kTempPattern;
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) RaiseOsError("Cannot create file", pattern, errno);
    FFd = fd;
    FPath = pattern;
  }
  // The descriptor is still open here only when Write was not called or failed before its close.
  // An empty FPath means the file was renamed or released, so nothing is removed.
  ~TTempFile() {
    if (FFd >= 0) CloseNoCancel(FFd);
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  // Write: the whole contents, flushed to the disk, and the file closed.
  void Write(const TBytes& Data) {
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from the count done so far; a call
    // interrupted by a signal is repeated.
    while (done < Data.size()) {
      const ssize_t n = ::write(FFd, Data.data() + done, Data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        RaiseOsError("Cannot write file", FPath, errno);
      }
      done += static_cast<size_t>(n);
    }
    // The contents must reach the disk before RenameTo gives them the object's name; otherwise a
    // crash could leave that name on an incomplete file.
    if (::fsync(FFd) != 0) RaiseOsError("Cannot write file", FPath, errno);
    // FFd is cleared before the close, so that the destructor does not close the same number again
    // when the close reports an error.
    const int fd = FFd;
    FFd = -1;
    if (CloseNoCancel(fd) != 0) RaiseOsError("Cannot write file", FPath, errno);
  }
  // RenameTo: the file replaces Target.
  void RenameTo(const std::string& Target) {
    // rename replaces the target in one step: a reader opening it finds either the old contents or
    // the new. FPath is cleared only after success, so after a failure the destructor still
    // removes the temporary file.
    if (::rename(FPath.c_str(), Target.c_str()) != 0) RaiseOsError("Cannot replace file", Target, errno);
    FPath.clear();
  }
  const std::string& Path() const { return FPath; }
  // Release: the name is no longer this object's to remove.
  void Release() { FPath.clear(); }

 private:
  // Holds -1 once the file is closed.
  int FFd = -1;
  std::string FPath;
};

// Flushes the folder entry, so that a finished rename also survives a crash. Errors are ignored,
// because the files have already been replaced by then.
void SyncFolder(const std::string& Folder) {
  const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    CloseNoCancel(fd);
  }
}

// Returns the contents of a regular file up to kMaxStoredObject bytes. The result may hold key
// material, so the caller has to wipe it.
TBytes ReadWholeFile(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseOsError("Cannot open file", Path, errno);
  struct TCloser {
    int Fd;
    ~TCloser() { CloseNoCancel(Fd); }
  } closer{fd};
  struct stat st {};
  // The checks use the open descriptor rather than the path, so they apply to the very file that
  // is read, even if the name is given to another file meanwhile.
  if (::fstat(fd, &st) != 0) RaiseOsError("Cannot open file", Path, errno);
  if (!S_ISREG(st.st_mode)) RaiseOsError("Cannot open file", Path, EISDIR);
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (st.st_size > kMaxStoredObject)
    throw EScError::CreateFmt(u"The stored object \"%s\" is larger than %d bytes", seWrongDataFormat,
                              Utf8ToString(Path), static_cast<int>(kMaxStoredObject));
  TBytes data(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The code is saved first because the wipe comes before the raise; the part already read may
      // be secret.
      const int code = errno;
      SecureZero(data);
      RaiseOsError("Cannot read file", Path, code);
    }
    // The file became shorter after fstat; the resize below then cuts the result to the bytes
    // really read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
}

// EncodeItem: the file contents of Item.
TBytes EncodeItem(TStorageItem& Item, TScSymmetricAlgorithm Algorithm, const String& Password,
                  bool StoreUserPassword) {
  // The stream's buffer is wiped on both the normal and the failing path, since it may hold an
  // unencrypted record. The returned copy is the caller's to wipe.
  TBytesStream out;
  try {
    WriteStorageObject(out, Item, Algorithm, Password, StoreUserPassword);
  } catch (...) {
    WipeStream(out);
    throw;
  }
  TBytes data = out.Bytes();
  WipeStream(out);
  return data;
}

String CurrentFolder() {
  std::string buffer(4096, '\0');
  // ERANGE means the buffer is too small, so it doubles, from 4096 to 8192 and so on. Other errors
  // give an empty string, which GetFullPath checks for.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return String();
    buffer.resize(buffer.size() * 2);
  }
  return Utf8ToString(buffer.c_str());
}

// The current folder at library load.
const String gBaseFolder = CurrentFolder();

}  // namespace

// --- TStorageSettings --------------------------------------------------------

void TStorageSettings::WriteString(const String& Name, const String& Value) {
  // An existing entry is overwritten in place, so each name occurs once and keeps its first
  // position. Names are compared exactly, case included.
  for (auto& entry : FEntries)
    if (entry.first == Name) {
      entry.second = Value;
      return;
    }
  FEntries.emplace_back(Name, Value);
}

// Value is left untouched when the name is not found.
bool TStorageSettings::ReadString(const String& Name, String& Value) const {
  for (const auto& entry : FEntries)
    if (entry.first == Name) {
      Value = entry.second;
      return true;
    }
  return false;
}

// --- TFileCryptoStorage ------------------------------------------------------

TFileCryptoStorage::TFileCryptoStorage()
    : FPath(kDefaultPath),
      FKeyExt(kDefaultKeyExt),
      FUserExt(kDefaultUserExt),
      FCertificateExt(kDefaultCertificateExt),
      FCRLExt(kDefaultCrlExt) {}

TFileCryptoStorage::~TFileCryptoStorage() {
  // The password is overwritten here because the string's own destructor would free its memory
  // without clearing it.
  FreeLists();
  WipeString(FPassword);
}

void TFileCryptoStorage::SetPassword(const String& Value) {
  // Besides saving work, this test covers a call with FPassword itself as the argument, which the
  // wipe below would otherwise empty before it is copied.
  if (Value == FPassword) return;
  WipeString(FPassword);
  FPassword = Value;
}

// Shared by the setters of the path and the extensions. A changed value drops the lists, because
// they were made for the former folder or extension. Surrounding blanks are trimmed off.
void TFileCryptoStorage::SetField(String& Field, const String& Value) {
  if (Value == Field) return;
  Field = Trim(Value);
  FreeLists();
}

void TFileCryptoStorage::SetPath(const String& Value) { SetField(FPath, Value); }
void TFileCryptoStorage::SetKeyExt(const String& Value) { SetField(FKeyExt, Value); }
void TFileCryptoStorage::SetUserExt(const String& Value) { SetField(FUserExt, Value); }
void TFileCryptoStorage::SetCertificateExt(const String& Value) { SetField(FCertificateExt, Value); }
void TFileCryptoStorage::SetCRLExt(const String& Value) { SetField(FCRLExt, Value); }

String TFileCryptoStorage::GetFullPath() const {
  // An empty Path is the base folder, as "." is: never the root folder.
  if (FPath.empty()) return gBaseFolder;
  // A path starting with a dot is taken from the folder that was current at library load, so a
  // later change of the current folder does not move the storage. With the base "/srv", "./keys"
  // becomes "/srv/./keys".
  if (FPath[0] == u'.' && !gBaseFolder.empty()) {
    String base = gBaseFolder;
    if (base.back() != u'/') base.push_back(u'/');
    return base + FPath;
  }
  return FPath;
}

String TFileCryptoStorage::FolderWithSlash() const {
  String folder = GetFullPath();
  if (folder.empty() || folder.back() != u'/') folder.push_back(u'/');
  return folder;
}

// Picks the extension by the exact class; a descendant class is not matched and raises
// seInvalidObjectClass. The result refers to the field itself, so it changes with the field.
const String& TFileCryptoStorage::GetExtension(const TClassInfo* ItemClass) const {
  if (ItemClass == TAsymmetricKey::ClassInfo()) return FKeyExt;
  if (ItemClass == TStorageUser::ClassInfo()) return FUserExt;
  if (ItemClass == TScCertificate::ClassInfo()) return FCertificateExt;
  if (ItemClass == TCertificateRevocationList::ClassInfo()) return FCRLExt;
  throw EScError::CreateCode(seInvalidObjectClass, TStorageItem::ClassInfo()->ClassName(),
                             ItemClass == nullptr ? String() : ItemClass->ClassName());
}

// Maps an item to its path and is the common way to a file for loading, saving, deleting and
// renaming. The exact spelling is tried first, then the folder is searched for the same name with
// the extension in another case. If neither exists, the exact spelling is returned, which is where
// a new object goes.
String TFileCryptoStorage::FileOf(const String& Name, const TClassInfo* ItemClass) const {
  if (Name.empty()) RaiseScError(seNullName);
  CheckSafeName(Name);
  const String& ext = GetExtension(ItemClass);
  CheckSafeExtension(ext);
  const String folder = FolderWithSlash();
  const String file = folder + Name + u"." + ext;
  if (FileExists(Native(file))) return file;
  // The listing takes extensions in any case ("a.KEY"); such a file is the
  // object's file too.
  DIR* dir = ::opendir(Native(folder).c_str());
  // A folder that cannot be opened is no error here: a save may be about to create it.
  if (dir == nullptr) return file;
  struct TDirCloser {
    DIR* D;
    ~TDirCloser() { ::closedir(D); }
  } closer{dir};
  const std::string wanted = Native(Name + u"." + ext);
  // Splits the wanted name into a part compared exactly and a part compared without regard to
  // case. For "a.key" the length is 5 and the extension 3, so extStart is 2: "a." must match byte
  // for byte, and only "key" is folded.
  const size_t extStart = wanted.size() - Native(ext).size();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != wanted.size() || name.compare(0, extStart, wanted, 0, extStart) != 0) continue;
    bool same = true;
    for (size_t i = extStart; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == wanted[i];
    }
    if (same && FileExists(Native(folder) + name)) return Utf8ToString(Native(folder) + name);
  }
  return file;
}

void TFileCryptoStorage::ForceFolder() {
  const std::string folder = Native(GetFullPath());
  if (folder.empty() || IsDirectory(folder)) return;
  // Every missing folder on the way is made, readable by the owner only.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts one past the last slash, so a leading slash gives no empty part. "/a/b/c"
    // yields "/a", "/a/b" and, when no slash is left, the whole path.
    pos = folder.find('/', pos + 1);
    const std::string part = folder.substr(0, pos);
    if (part.empty() || IsDirectory(part)) continue;
    // EEXIST is accepted because another process may create the folder between the test and this
    // call; the check after the loop catches a name taken by something other than a folder.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) RaiseOsError("Cannot create folder", part, errno);
  }
  if (!IsDirectory(folder)) RaiseOsError("Cannot create folder", folder, ENOTDIR);
}

String TFileCryptoStorage::GetFileName(const TStorageItem* Item, bool ForWrite) {
  if (Item == nullptr) RaiseScError(seInvalidInputArgs);
  // The name is checked before the folder is made, so a refused item leaves no new folder behind.
  const String file = FileOf(Item->Name(), Item->ClassType());
  if (ForWrite) ForceFolder();
  return file;
}

void TFileCryptoStorage::LoadItem(TStorageItem* Item) {
  const std::string file = Native(GetFileName(Item, false));
  TBytes data = ReadWholeFile(file);
  TWipeBytes wipe(data);
  // An empty file is reported as a missing object, not as a format error.
  if (data.empty()) throw EScError::CreateFmt(u"Object \"%s\" not found", seObjectNotFound, Item->Name());
  // The data moves into the stream, so the guard above no longer covers it; that is why the stream
  // is wiped separately on both paths below.
  TBytesStream in(std::move(data));
  try {
    ReadStorageObject(in, *Item, FAlgorithm, FPassword);
  } catch (...) {
    WipeStream(in);
    throw;
  }
  WipeStream(in);
}

// The item is encoded in full before a file is touched, and the new contents replace the old file
// by a rename. A failure before that rename leaves the stored object as it was.
void TFileCryptoStorage::SaveItem(TStorageItem* Item) {
  const std::string file = Native(GetFileName(Item, true));
  TBytes data = EncodeItem(*Item, FAlgorithm, FPassword, StoreUserPassword());
  TWipeBytes wipe(data);
  const std::string folder = Native(FolderWithSlash());
  TTempFile temp(folder);
  temp.Write(data);
  temp.RenameTo(file);
  SyncFolder(folder);
}

// Deleting an object that has no file succeeds silently.
void TFileCryptoStorage::DeleteItem(TStorageItem* Item) {
  const std::string file = Native(GetFileName(Item, false));
  if (!FileExists(file)) return;
  if (::unlink(file.c_str()) != 0) RaiseOsError("Cannot delete file", file, errno);
}

void TFileCryptoStorage::RenameItem(TStorageItem* Item, const String& NewName, bool MustExist) {
  if (Item == nullptr) RaiseScError(seInvalidInputArgs);
  if (Item->Name().empty() || NewName.empty()) RaiseScError(seNullName);
  const std::string oldFile = Native(FileOf(Item->Name(), Item->ClassType()));
  // FileOf also finds a target whose extension has another case, so an existing "b.KEY" blocks a
  // rename to "b".
  const std::string newFile = Native(FileOf(NewName, Item->ClassType()));
  if (!FileExists(oldFile)) {
    if (MustExist) throw EScError::CreateFmt(u"Object \"%s\" not found", seObjectNotFound, Item->Name());
    return;
  }
  // This comes after the existence test, so MustExist also holds when the name stays the same.
  if (oldFile == newFile) return;
  // A second name for the file first: it fails when the target exists, so
  // an object is never replaced by a rename.
  if (::link(oldFile.c_str(), newFile.c_str()) != 0) {
    if (errno == EEXIST)
      throw EScError::CreateFmt(u"An object named %s already exists", seObjectAlreadyExists, NewName);
    // Hard links are not available everywhere: check, then move.
    if (FileExists(newFile))
      throw EScError::CreateFmt(u"An object named %s already exists", seObjectAlreadyExists, NewName);
    if (::rename(oldFile.c_str(), newFile.c_str()) != 0) RaiseOsError("Cannot rename file", oldFile, errno);
    return;
  }
  // If the old name cannot be removed, the new one is withdrawn, so the object does not remain
  // under two names. The error code is saved first because that second unlink may change errno.
  if (::unlink(oldFile.c_str()) != 0) {
    const int code = errno;
    ::unlink(newFile.c_str());
    RaiseOsError("Cannot rename file", oldFile, code);
  }
}

// Appends to Names rather than replacing its contents. A folder that cannot be opened gives no
// names and no error.
void TFileCryptoStorage::GetItemNames(const TClassInfo* ItemClass, std::vector<String>& Names) {
  const String& ext = GetExtension(ItemClass);
  const std::string folder = Native(GetFullPath());
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  struct TDirCloser {
    DIR* D;
    ~TDirCloser() { ::closedir(D); }
  } closer{dir};
  const String wanted = u"." + ext;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The last dot separates the extension, so "a.b.key" is the object "a.b".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string fileExt = name.substr(dot);
    for (char& c : fileExt)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (Utf8ToString(fileExt) != wanted) continue;
    // A folder named like an object is not one.
    if (IsDirectory(prefix + name)) continue;
    // "..key" or ".key" would give a name no object can have.
    const String itemName = Utf8ToString(name.substr(0, dot));
    if (itemName.empty() || itemName == u"." || itemName == u"..") continue;
    // Names that differ only in case are listed once: of "a.key" and "A.key" the one the folder
    // returns first is kept. Names already in the caller's list count too.
    bool seen = false;
    for (const String& n : Names)
      if (SameText(n, itemName)) {
        seen = true;
        break;
      }
    if (!seen) Names.push_back(itemName);
  }
}

// Deletes the files of the four item kinds and then the folder, if nothing else is in it. Failures
// to delete are ignored.
void TFileCryptoStorage::ClearStorage() {
  const TClassInfo* classes[] = {TAsymmetricKey::ClassInfo(), TStorageUser::ClassInfo(), TScCertificate::ClassInfo(),
                                 TCertificateRevocationList::ClassInfo()};
  {
    TCriticalSectionLock guard(Lock());
    for (const TClassInfo* itemClass : classes) {
      // The names are collected before the first deletion, so the folder is not changed while it
      // is being read.
      std::vector<String> names;
      GetItemNames(itemClass, names);
      for (const String& name : names) {
        try {
          ::unlink(Native(FileOf(name, itemClass)).c_str());
        } catch (const Exception&) {
          // A name that is no file name of the folder is not deleted.
        }
      }
    }
    const std::string folder = Native(GetFullPath());
    struct stat st {};
    if (!folder.empty() && ::lstat(folder.c_str(), &st) == 0) {
      // rmdir does not work on a symbolic link, so the link itself is removed and its target
      // folder stays. For a real folder, rmdir fails while other files remain, which keeps those
      // files.
      if (S_ISLNK(st.st_mode))
        ::unlink(folder.c_str());
      else
        ::rmdir(folder.c_str());
    }
  }
  FreeLists();
}

// Re-encrypts the stored keys and users so that either all of them change or the old files are put
// back. Certificates and revocation lists are left out because they are stored without encryption.
// The lock is held throughout.
void TFileCryptoStorage::ChangePassword(const String& NewPassword) {
  CheckReadOnly();
  if (NewPassword == FPassword) return;
  TCriticalSectionLock guard(Lock());
  const std::string folder = Native(FolderWithSlash());

  // 1. Every key and user is read with the current password and encoded
  // with the new one, in memory. Any failure ends here: nothing changed.
  struct TRewrite {
    std::string File;
    TBytes Data;
  };
  std::vector<TRewrite> rewrites;
  // Declared after the list it refers to, so it runs first and wipes the encoded records before
  // their memory is freed.
  struct TWipeAll {
    std::vector<TRewrite>& R;
    ~TWipeAll() {
      for (auto& r : R) SecureZero(r.Data);
    }
  } wipeAll{rewrites};
  const TClassInfo* classes[] = {TAsymmetricKey::ClassInfo(), TStorageUser::ClassInfo()};
  for (const TClassInfo* itemClass : classes) {
    std::vector<String> names;
    GetItemNames(itemClass, names);
    for (const String& name : names) {
      std::unique_ptr<TStorageItem> scratch;
      if (itemClass == TAsymmetricKey::ClassInfo())
        scratch = std::make_unique<TAsymmetricKey>();
      else
        scratch = std::make_unique<TStorageUser>();
      scratch->SetName(name);
      // LoadItem decrypts with FPassword, so the field must keep the old password until the files
      // are replaced; only the last step sets the new one.
      LoadItem(scratch.get());
      rewrites.push_back({Native(FileOf(name, itemClass)),
                          EncodeItem(*scratch, FAlgorithm, NewPassword, StoreUserPassword())});
    }
  }

  // 2. The new contents go to temporary files of the folder, and every
  // current file gets a second name, so the old state can be put back.
  std::vector<std::unique_ptr<TTempFile>> temps;
  std::vector<std::string> backups;
  // Removes the backup names on success and on failure alike. A backup that was renamed back no
  // longer exists under its name, and its unlink fails without effect.
  struct TBackupCleaner {
    std::vector<std::string>& B;
    ~TBackupCleaner() {
      for (const auto& b : B) ::unlink(b.c_str());
    }
  } backupCleaner{backups};
  // All new files are complete on disk before the first object is replaced, so a full disk shows
  // up while the old files are still untouched.
  for (TRewrite& r : rewrites) {
    temps.push_back(std::make_unique<TTempFile>(folder));
    temps.back()->Write(r.Data);
  }
  for (TRewrite& r : rewrites) {
    TTempFile reserve(folder);  // a unique free name for the backup
    const std::string backup = reserve.Path();
    // link needs a free name, so the placeholder file is removed first. The backup is a second
    // name for the same file, not a copy of its contents.
    if (::unlink(backup.c_str()) != 0 || ::link(r.File.c_str(), backup.c_str()) != 0)
      RaiseOsError("Cannot keep a copy of file", r.File, errno);
    // From here the backups list is responsible for removing the name; without this call the
    // destructor of reserve would delete the backup at the end of this pass.
    reserve.Release();
    backups.push_back(backup);
  }

  // 3. The temporary files replace the objects; a failure puts back the
  // files already replaced.
  size_t done = 0;
  try {
    // done grows only after a successful rename. If the third one fails, done is 2 and the handler
    // puts back files 0 and 1; the later files still have their old contents.
    for (; done < rewrites.size(); ++done) temps[done]->RenameTo(rewrites[done].File);
  } catch (...) {
    for (size_t i = 0; i < done; ++i) ::rename(backups[i].c_str(), rewrites[i].File.c_str());
    throw;
  }
  SyncFolder(folder);
  SetPassword(NewPassword);
}

// Works through the setters, so Dest wipes its former password and drops its lists when the folder
// or an extension changes.
void TFileCryptoStorage::AssignTo(TFileCryptoStorage& Dest) const {
  if (&Dest == this) return;
  Dest.SetReadOnlyField(ReadOnly());
  Dest.SetAlgorithm(FAlgorithm);
  Dest.SetPassword(FPassword);
  Dest.SetPath(FPath);
  Dest.SetKeyExt(FKeyExt);
  Dest.SetUserExt(FUserExt);
  Dest.SetCertificateExt(FCertificateExt);
  Dest.SetCRLExt(FCRLExt);
}

namespace {

struct TAlgorithmName {
  TScSymmetricAlgorithm Algorithm;
  const char16_t* Name;
};
// These texts are the values of the Algorithm setting, used for both writing and reading, so
// renaming one makes settings that already contain it unreadable.
constexpr TAlgorithmName kAlgorithmNames[] = {
    {saTripleDES_cbc, u"saTripleDES_cbc"}, {saBlowfish_cbc, u"saBlowfish_cbc"},
    {saAES128_cbc, u"saAES128_cbc"},       {saAES192_cbc, u"saAES192_cbc"},
    {saAES256_cbc, u"saAES256_cbc"},       {saCast128_cbc, u"saCast128_cbc"},
    {saTripleDES_ctr, u"saTripleDES_ctr"}, {saBlowfish_ctr, u"saBlowfish_ctr"},
    {saAES128_ctr, u"saAES128_ctr"},       {saAES192_ctr, u"saAES192_ctr"},
    {saAES256_ctr, u"saAES256_ctr"},       {saCast128_ctr, u"saCast128_ctr"},
};

// Returns nullptr for an algorithm outside the table; the caller has to test for it.
const char16_t* AlgorithmName(TScSymmetricAlgorithm Algorithm) {
  for (const auto& a : kAlgorithmNames)
    if (a.Algorithm == Algorithm) return a.Name;
  return nullptr;
}

}  // namespace

// Writes only what differs from the defaults, so a storage with default values adds no entries.
// The password is not written.
void TFileCryptoStorage::WriteSettings(TStorageSettings& Settings) const {
  if (ReadOnly()) Settings.WriteString(u"ReadOnly", u"True");
  if (!StoreUserPassword()) Settings.WriteString(u"StoreUserPassword", u"False");
  if (FAlgorithm != saTripleDES_cbc) {
    const char16_t* name = AlgorithmName(FAlgorithm);
    Settings.WriteString(u"Algorithm", name != nullptr ? String(name) : IntToStr(FAlgorithm));
  }
  if (FPath != kDefaultPath) Settings.WriteString(u"Path", FPath);
  if (FKeyExt != kDefaultKeyExt) Settings.WriteString(u"KeyExt", FKeyExt);
  if (FUserExt != kDefaultUserExt) Settings.WriteString(u"UserExt", FUserExt);
  if (FCertificateExt != kDefaultCertificateExt) Settings.WriteString(u"CertificateExt", FCertificateExt);
  if (FCRLExt != kDefaultCrlExt) Settings.WriteString(u"CRLExt", FCRLExt);
}

void TFileCryptoStorage::ReadSettings(const TStorageSettings& Settings) {
  String value;
  // Returns false and leaves Result alone when the setting is absent, so the caller then keeps the
  // present value. "True" and "False" are accepted in any case; other text raises EConvertError.
  auto readBoolean = [&](const char16_t* Name, bool& Result) {
    if (!Settings.ReadString(Name, value)) return false;
    if (SameText(value, u"True"))
      Result = true;
    else if (SameText(value, u"False"))
      Result = false;
    else
      throw EConvertError(u"Invalid property value \"" + value + u"\" of " + Name);
    return true;
  };
  bool flag = false;
  if (readBoolean(u"ReadOnly", flag)) SetReadOnly(flag);
  if (readBoolean(u"StoreUserPassword", flag)) SetStoreUserPassword(flag);
  // An absent entry keeps the current algorithm. An unknown name raises, by which time the two
  // flags above have already been applied.
  if (Settings.ReadString(u"Algorithm", value)) {
    bool found = false;
    for (const auto& a : kAlgorithmNames)
      if (SameText(value, a.Name)) {
        FAlgorithm = a.Algorithm;
        found = true;
      }
    if (!found) throw EConvertError(u"Invalid property value \"" + value + u"\" of Algorithm");
  }
  if (Settings.ReadString(u"Path", value)) FPath = value;
  if (Settings.ReadString(u"KeyExt", value)) FKeyExt = value;
  if (Settings.ReadString(u"UserExt", value)) FUserExt = value;
  if (Settings.ReadString(u"CertificateExt", value)) FCertificateExt = value;
  if (Settings.ReadString(u"CRLExt", value)) FCRLExt = value;
}

// --- unit-wide state ---------------------------------------------------------

String StorageBaseFolder() { return gBaseFolder; }

String HomeFolder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, and the user's entry in the system's password database is used
  // instead.
  if (home != nullptr && home[0] != 0) return Utf8ToString(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give no limit and return -1; 16384 bytes are then the starting size, doubled below
  // for as long as the entry does not fit.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (result == nullptr || result->pw_dir == nullptr) return String();
  // pw_dir points into the local buffer, so it is converted to a string of its own before
  // returning.
  return Utf8ToString(result->pw_dir);
}

namespace {
// The storage object is made while the library loads, so a fork never meets
// it half made; its folder is the home folder's at the first use.
TFileCryptoStorage& CrlStorageObject() {
  static TFileCryptoStorage storage;
  return storage;
}
// Makes the path be set once, at the first GlobalCrlStorage call, so a path that a caller sets
// afterwards is not overwritten by later calls.
TOnceFlag gCrlPathSet;
[[maybe_unused]] const bool gStorageFileAtLoad = (static_cast<void>(CrlStorageObject()), true);
}  // namespace

TFileCryptoStorage& GlobalCrlStorage() {
  TFileCryptoStorage& storage = CrlStorageObject();
  CallOnce(gCrlPathSet, [&storage] { storage.SetPath(HomeFolder() + u"/CRL"); });
  return storage;
}

}  // namespace jvo
