// TBase64: Base64 (RFC 4648 section 4, standard alphabet, "=" padding)
// between byte arrays and between streams. Class functions only; no state.
//
// Encoding writes no line breaks; the last group is padded to four
// characters. Decoding never fails on content: every byte outside the
// alphabet (blanks, line breaks, codes of 128 and more) is skipped, the first
// "=" ends the text (whatever follows it is ignored), missing padding is
// accepted and a trailing partial group yields the whole bytes its bits hold.
//
// Bad arguments (a range outside the array, a missing stream, the same
// stream on both sides) raise the plain Exception "Invalid input arguments".
#pragma once

#include <cstdint>

#include "foundation/stream.h"
#include "rtl/ustring.h"

namespace jvo {

class TBase64 {
 public:
  TBase64() = delete;

  // InternalEncode: the text of Data[Offset, Offset + Count) into
  // OutBuf[OutOffset...]; OutCount = 4 * ceil(Count / 3). The caller keeps
  // both ranges inside the arrays (checked only in debug builds).
  static void InternalEncode(const TBytes& Data, int Offset, int Count, TBytes& OutBuf, int OutOffset,
                             int& OutCount);
  static TBytes Encode(const TBytes& Data);
  static TBytes Encode(const TBytes& Data, int Offset, int Count);
  // Encode (streams): the rest of InStream (position to size) appended to
  // OutStream at its position, in chunks of 65535 bytes; the text equals
  // Encode of the whole input. A short read raises EStreamError.
  static void Encode(TStream* InStream, TStream* OutStream);

  // InternalDecode: decodes InBuf[InOffset, InOffset + InCount) into OutBuf
  // from OutOffset. OutBuf must hold 3 * InCount / 4 bytes from OutOffset
  // (the bytes of an unfinished group are written there too).
  //  - OutCount: the bytes of the complete four-character groups; when
  //    IsFinised is True on return (a "=" was met, or it was passed in True)
  //    the bytes of a trailing partial group count too.
  //  - UnReadCount: the input bytes after the end of the last complete group
  //    (those of an unfinished group, to be fed again with more input).
  static void InternalDecode(const TBytes& InBuf, int InOffset, int InCount, TBytes& OutBuf, int OutOffset,
                             int& OutCount, int& UnReadCount, bool& IsFinised);
  static TBytes Decode(const TBytes& Data);
  static TBytes Decode(const TBytes& Data, int Offset, int Count);
  // Decode (streams): the rest of InStream decoded and written to OutStream
  // from its position; OutStream's size is then set to its position. The
  // output equals Decode of the whole remaining text, wherever the chunk
  // boundaries fall and however long a run of skipped bytes is.
  static void Decode(TStream* InStream, TStream* OutStream);
};

}  // namespace jvo
