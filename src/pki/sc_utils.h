// Small shared pieces of the key, certificate and TLS code: the cloneable
// item base and its class-checked owning list, a reference to a byte range,
// lock helpers and a re-entrant lock with an owner thread, line reading and
// writing on streams, hexadecimal coding, splitting at one character, the
// wrong-class and impossible-assignment errors and the event logger.
//
// Every failure is an EScError unless said otherwise. None of the classes but
// TReentrantLock and TEventLogger locks; their users serialise access.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/cr_object_list.h"
#include "foundation/stream.h"
#include "pki/sc_error.h"
#include "rtl/classinfo.h"
#include "rtl/method.h"
#include "rtl/sync.h"
#include "rtl/thread.h"

namespace jvo {

// TCloneableItem: the base of every value held by a checked list. Clone
// returns a new item of the same class and content; Assign copies a source
// of the item's own class and raises the assign error for any other.
class TCloneableItem : public TObject {
  JVO_CLASS(TCloneableItem, TObject)
 public:
  virtual TCloneableItem* Clone() const = 0;
  virtual void Assign(const TCloneableItem* Source) = 0;
};

// TCheckedObjectList: an owning list whose items must be of GetItemClass()
// (or derive from it). Deleting, removing, replacing or clearing frees the
// items that leave. A null item is refused with seInvalidInputArgs.
class TCheckedObjectList : public TObject {
  JVO_CLASS(TCheckedObjectList, TObject)
 public:
  TCheckedObjectList() = default;
  ~TCheckedObjectList() override = default;
  TCheckedObjectList(const TCheckedObjectList&) = delete;
  TCheckedObjectList& operator=(const TCheckedObjectList&) = delete;

  virtual const TClassInfo* GetItemClass() const { return TCloneableItem::ClassInfo(); }
  // Assign: null raises seInvalidInputArgs; itself does nothing; otherwise
  // this list's items are freed and clones of the source's items appended.
  virtual void Assign(const TCheckedObjectList* Source);

  // Add/Insert/SetItem take ownership of item once the class check passed;
  // on failure the caller still owns it.
  int Add(TCloneableItem* item);
  void Insert(int index, TCloneableItem* item);
  void SetItem(int index, TCloneableItem* item);
  TCloneableItem* GetItem(int index) const { return FList.Items(index); }
  int GetCount() const { return FList.Count(); }
  int IndexOf(const TCloneableItem* item) const { return FList.IndexOf(item); }
  void Delete(int index) { FList.Delete(index); }
  void Remove(TCloneableItem* item) { FList.Remove(item); }
  void Clear() { FList.Clear(); }

 protected:
  void CheckItemClass(const TCloneableItem* item) const;

 private:
  TCRObjectList<TCloneableItem> FList;
};

// RaiseAssignError: seAssignError "Cannot assign a <source> to a <dest>",
// "nil" for a missing source.
[[noreturn]] void RaiseAssignError(const TObject* Source, const TObject* Dest);
// RaiseInvalidObjectClass: seInvalidObjectClass with the expected class name,
// then the class name met.
[[noreturn]] void RaiseInvalidObjectClass(const TClassInfo* expected, const TObject* met);

// TByteRangeRef: where a value lies inside encoded bytes. FData is a plain
// reference to the holder of the bytes (not owned).
class TByteRangeRef : public TObject {
  JVO_CLASS(TByteRangeRef, TObject)
 public:
  TByteRangeRef(const void* Data, int64_t Offset, int64_t Count) : FData(Data), FOffset(Offset), FCount(Count) {}
  void Assign(const TByteRangeRef* Source);
  const void* Data() const { return FData; }
  int64_t Offset() const { return FOffset; }
  int64_t Count() const { return FCount; }

 private:
  const void* FData;
  int64_t FOffset;
  int64_t FCount;
};

inline void AcquireLock(TCriticalSection& cs) { cs.Enter(); }
inline void ReleaseLock(TCriticalSection& cs) { cs.Leave(); }
inline TThreadID CurrentThreadId() { return GetCurrentThreadID(); }

// TReentrantLock: a lock its owner may take again (and must release as often),
// which other threads wait for up to a time-out. Release does not check that
// the caller owns the lock.
class TReentrantLock : public TObject {
  JVO_CLASS(TReentrantLock, TObject)
 public:
  TReentrantLock() : FEvent(true, false) {}
  // Acquire: true when the calling thread holds the lock afterwards; false
  // after timeoutMs milliseconds (at once for 0) when another thread holds it.
  bool Acquire(uint32_t timeoutMs);
  void Release();

 private:
  TCriticalSection FLock;
  TEvent FEvent;
  int32_t FFree = 1;
  int32_t FRecursion = 0;
  TThreadID FOwner = 0;
};

// TTextStreamHelper: text lines on streams, one byte per character.
class TTextStreamHelper {
 public:
  // ReadLine: bytes up to a line feed (not included; a CR before it is) or to
  // the end of the stream, as ASCII text.
  static String ReadLine(TStream& Stream);
  // WriteLine: the low byte of each character, then a line feed.
  static void WriteLine(TStream& Stream, StringView S);
};

// BytesToHex: two lower-case digits per byte; a non-empty separator's first
// character goes between bytes.
String BytesToHex(const TBytes& Data, StringView Separator = StringView());
String BytesToHex(const uint8_t* Data, size_t Count, StringView Separator = StringView());
// HexToBytes: ceil(n/2) bytes; an odd first character makes the first byte
// alone; the first pair that is not hexadecimal ends the decoding and the
// remaining bytes stay 0. Never fails.
TBytes HexToBytes(StringView Text);
// SplitByChar: the pieces between occurrences of Ch; empty pieces kept, a
// trailing separator adds none, an empty text gives none.
std::vector<String> SplitByChar(StringView S, char16_t Ch);

// IScCompressionTransform: the compression transform of the TLS record
// layer, one per direction. Compress writes the compressed Source range into
// Dest at DestOffset; DestCount is the room on entry and the bytes written on
// return. Decompress advances SrcOffset/SrcCount by what it consumed and
// returns true once the input is consumed, false when it needs more room.
class IScCompressionTransform {
 public:
  virtual ~IScCompressionTransform() = default;
  virtual void Compress(const TBytes& Source, int32_t SrcOffset, int32_t SrcCount, TBytes& Dest, int32_t DestOffset,
                        int32_t& DestCount, bool Flush) = 0;
  virtual bool Decompress(const TBytes& Source, int32_t& SrcOffset, int32_t& SrcCount, TBytes& Dest,
                          int32_t DestOffset, int32_t& DestCount) = 0;
};

// TStubTransform: the transform installed for deflate; it produces no output
// (a working deflate is not part of the library).
class TStubTransform final : public IScCompressionTransform {
 public:
  void Compress(const TBytes&, int32_t, int32_t, TBytes&, int32_t, int32_t& DestCount, bool) override { DestCount = 0; }
  bool Decompress(const TBytes&, int32_t&, int32_t&, TBytes&, int32_t, int32_t& DestCount) override {
    DestCount = 0;
    return true;
  }
};

// TEventLogger: calls its events under its own lock, so two threads never run
// one at the same time. No code of the library sets them.
class TEventLogger;
using TLogEvent = TMethod<void(TEventLogger*, const String&)>;
using TLogExceptionEvent = TMethod<void(TEventLogger*, const String&, const Exception*)>;

class TEventLogger : public TObject {
  JVO_CLASS(TEventLogger, TObject)
 public:
  TLogEvent OnLevel1, OnLevel2, OnLevel3;
  TLogExceptionEvent OnException;

  virtual void LogLevel1(const String& Msg) { Log(OnLevel1, Msg); }
  virtual void LogLevel2(const String& Msg) { Log(OnLevel2, Msg); }
  virtual void LogLevel3(const String& Msg) { Log(OnLevel3, Msg); }
  virtual void LogException(const String& Msg, const Exception* E);

 private:
  void Log(const TLogEvent& ev, const String& Msg);
  TCriticalSection FLock;
};

// GlobalEventLogger: the one logger of the library (lives for the process).
TEventLogger* GlobalEventLogger();

// TLogHelper: logging through a logger that may be null (then nothing
// happens). The exception forms append CR LF and the exception's message.
class TLogHelper {
 public:
  static void LogLevel1(TEventLogger* L, const String& Msg) { if (L) L->LogLevel1(Msg); }
  static void LogLevel2(TEventLogger* L, const String& Msg) { if (L) L->LogLevel2(Msg); }
  static void LogLevel3(TEventLogger* L, const String& Msg) { if (L) L->LogLevel3(Msg); }
  template <class... Args>
  static void LogLevel1Fmt(TEventLogger* L, StringView Fmt, const Args&... a) { if (L) L->LogLevel1(Format(Fmt, a...)); }
  template <class... Args>
  static void LogLevel2Fmt(TEventLogger* L, StringView Fmt, const Args&... a) { if (L) L->LogLevel2(Format(Fmt, a...)); }
  template <class... Args>
  static void LogLevel3Fmt(TEventLogger* L, StringView Fmt, const Args&... a) { if (L) L->LogLevel3(Format(Fmt, a...)); }
  static void LogException(TEventLogger* L, const String& Msg, const Exception* E);
};

}  // namespace jvo
