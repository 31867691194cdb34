/*
 * Implements the class-checked owning list, the timed re-entrant lock, line and hexadecimal
 * coding, splitting and event logging that the key and certificate code shares. List changes pass
 * through one class check before the inner list takes ownership, and the failures of list and
 * range raise EScError. The lock keeps its state under a short critical section and uses an event
 * merely to wake waiters, which then look at the state again. Logging goes through a logger that
 * serialises its handlers.
 */
#include "pki/sc_utils.h"

#include <chrono>

namespace jvo {

// ---- checked list -----------------------------------------------------------

void RaiseInvalidObjectClass(const TClassInfo* expected, const TObject* met) {
  throw EScError::CreateCode(seInvalidObjectClass, expected->ClassName(),
                             met ? met->ClassName() : String(u"nil"));
}

void RaiseAssignError(const TObject* Source, const TObject* Dest) {
  throw EScError::CreateCode(seAssignError, Source ? Source->ClassName() : String(u"nil"),
                             Dest ? Dest->ClassName() : String(u"nil"));
}

void TCheckedObjectList::CheckItemClass(const TCloneableItem* item) const {
  // Null is refused first, so the class test below has an object to look at.
  if (item == nullptr) RaiseScError(seInvalidInputArgs);
  if (!IsClassByName(item, GetItemClass())) RaiseInvalidObjectClass(GetItemClass(), item);
}

int TCheckedObjectList::Add(TCloneableItem* item) {
  CheckItemClass(item);
  return FList.Add(item);
}

void TCheckedObjectList::Insert(int index, TCloneableItem* item) {
  CheckItemClass(item);
  FList.Insert(index, item);
}

void TCheckedObjectList::SetItem(int index, TCloneableItem* item) {
  CheckItemClass(item);
  FList.SetItems(index, item);
}

void TCheckedObjectList::Assign(const TCheckedObjectList* Source) {
  if (Source == nullptr) RaiseScError(seInvalidInputArgs);
  // Must come before Clear, which would otherwise free the very items that are about to be cloned.
  if (Source == this) return;
  FList.Clear();
  // The list owns each clone as soon as it is added. If a Clone throws, the clones made so far
  // stay and the old items are gone.
  for (int i = 0; i < Source->GetCount(); ++i) FList.Add(Source->GetItem(i)->Clone());
}

void TByteRangeRef::Assign(const TByteRangeRef* Source) {
  if (Source == nullptr) RaiseScError(seInvalidInputArgs);
  FData = Source->FData;
  FOffset = Source->FOffset;
  FCount = Source->FCount;
}

// ---- re-entrant lock ----------------------------------------------------------

bool TReentrantLock::Acquire(uint32_t timeoutMs) {
  const TThreadID self = CurrentThreadId();
  FLock.Enter();
  // Only the owner can find its own id here, so a nested Acquire succeeds at once whatever the
  // time-out.
  if (FOwner == self) {
    ++FRecursion;
    FLock.Leave();
    return true;
  }
  if (FFree == 0) {
    // Reset while FLock is held: Release sets the event under the same lock, so a release that
    // comes after this point still wakes the wait below.
    FEvent.ResetEvent();
    FLock.Leave();
    uint32_t remaining = timeoutMs;
    for (;;) {
      if (remaining == 0) return false;
      const auto start = std::chrono::steady_clock::now();
      FEvent.WaitFor(remaining);
      FLock.Enter();
      // A wake-up is only a hint, as another thread may have taken the lock first. FFree is also
      // looked at after a wait that timed out, so a lock freed at the last moment is still taken.
      if (FFree > 0) break;  // go on holding FLock
      FEvent.ResetEvent();
      FLock.Leave();
      if (remaining != INFINITE) {
        const auto elapsed = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        // The time-out covers all waits together: with 500 ms given and a fruitless wake-up after
        // 120 ms, 380 ms remain.
        remaining = elapsed >= remaining ? 0 : static_cast<uint32_t>(remaining - elapsed);
      }
    }
  }
  // Both ways to this point hold FLock, so the three fields change together.
  FOwner = self;
  ++FRecursion;
  --FFree;
  FLock.Leave();
  return true;
}

void TReentrantLock::Release() {
  TCriticalSectionLock guard(FLock);
  // After two Acquires the first Release leaves 1 and the lock stays taken; the second reaches 0
  // and frees it.
  if (--FRecursion <= 0) {
    FRecursion = 0;
    FFree = 1;
    FOwner = 0;
    FEvent.SetEvent();
  }
}

// ---- text lines ---------------------------------------------------------------

String TTextStreamHelper::ReadLine(TStream& Stream) {
  std::string buf;
  buf.reserve(1024);
  for (;;) {
    uint8_t b;
    // Reading single bytes leaves the stream just behind the line feed. An empty result can mean
    // an empty line or the end of the stream.
    if (Stream.Read(&b, 1) < 1 || b == 10) break;
    buf.push_back(static_cast<char>(b));
  }
  String s(buf.size(), u'\0');
  for (size_t i = 0; i < buf.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(buf[i]);
    s[i] = b < 0x80 ? char16_t(b) : u'?';  // ASCII decoding
  }
  return s;
}

void TTextStreamHelper::WriteLine(TStream& Stream, StringView S) {
  // The buffer starts out full of line feeds; the loop overwrites all but the last, which ends the
  // line.
  std::string buf(S.size() + 1, '\n');
  for (size_t i = 0; i < S.size(); ++i) buf[i] = static_cast<char>(S[i]);
  Stream.WriteBuffer(buf.data(), static_cast<int64_t>(buf.size()));
}

// ---- hexadecimal and splitting ------------------------------------------------

String BytesToHex(const uint8_t* Data, size_t Count, StringView Separator) {
  static const char16_t digits[] = u"0123456789abcdef";
  String s;
  s.reserve(Count * 3);
  for (size_t i = 0; i < Count; ++i) {
    if (i > 0 && !Separator.empty()) s.push_back(Separator[0]);
    s.push_back(digits[Data[i] >> 4]);
    s.push_back(digits[Data[i] & 15]);
  }
  return s;
}

String BytesToHex(const TBytes& Data, StringView Separator) { return BytesToHex(Data.data(), Data.size(), Separator); }

namespace {
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
}  // namespace

TBytes HexToBytes(StringView Text) {
  // Examples: "abc" gives 0a bc, and "12x4" gives 12 00.
  TBytes out((Text.size() + 1) / 2, 0);
  size_t pos = 0, k = 0;
  if (Text.size() % 2 == 1) {
    const int d = HexDigit(Text[0]);
    if (d < 0) return out;  // a non-digit first character ends the decoding
    out[k++] = static_cast<uint8_t>(d);
    pos = 1;
  }
  for (; pos + 1 < Text.size(); pos += 2, ++k) {
    const int h = HexDigit(Text[pos]), l = HexDigit(Text[pos + 1]);
    if (h < 0 || l < 0) break;
    out[k] = static_cast<uint8_t>(h << 4 | l);
  }
  return out;
}

std::vector<String> SplitByChar(StringView S, char16_t Ch) {
  std::vector<String> parts;
  size_t start = 0;
  // "a,,b," gives "a", "" and "b": after the last comma start equals the size and the loop ends.
  while (start < S.size()) {
    const size_t p = S.find(Ch, start);
    if (p == StringView::npos) {
      parts.emplace_back(S.substr(start));
      break;
    }
    parts.emplace_back(S.substr(start, p - start));
    start = p + 1;
  }
  return parts;
}

// ---- event logger -------------------------------------------------------------

void TEventLogger::Log(const TLogEvent& ev, const String& Msg) {
  TCriticalSectionLock guard(FLock);
  if (ev.Assigned()) ev(this, Msg);
}

void TEventLogger::LogException(const String& Msg, const Exception* E) {
  TCriticalSectionLock guard(FLock);
  if (OnException.Assigned()) OnException(this, Msg, E);
}

TEventLogger* GlobalEventLogger() {
  static TEventLogger logger;
  return &logger;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gScUtilsAtLoad = (static_cast<void>(GlobalEventLogger()), true);
}  // namespace

void TLogHelper::LogException(TEventLogger* L, const String& Msg, const Exception* E) {
  if (L == nullptr) return;
  // Without an exception the message goes out unchanged, and the handler receives a null E.
  L->LogException(E ? Msg + u"\r\n" + E->Message() : Msg, E);
}

}  // namespace jvo
