// Blob storage against a plain string: the input is a program of writes,
// truncations, resizes, reads, repacking, copies and line-end conversions
// on one TCRBlobData with small pieces; after every step the value must
// equal the model, and the size translations must match a whole-value
// conversion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "memdata/blob_data.h"
#include "rtl/exception.h"

namespace {

using jvo::TCRBlobData;

// GetSize sets the buffer length and a count of 0 asks Read for the whole value, so a wrong stored
// size also shows as a mismatch.
std::string ReadAll(TCRBlobData* d) {
  std::string s(d->GetSize(), '\0');
  if (!s.empty()) d->Read(0, 0, s.data());
  return s;
}

// Model of AddCRString: an existing pair is taken whole so it is not doubled, and a lone \r gains
// a \n only as the last character. "a\nb\r" gives "a\r\nb\r\n", while "a\rb" stays unchanged.
std::string AddCR(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') {
        o += "\r\n";
        ++i;
      } else if (i + 1 == s.size()) {
        o += "\r\n";
      } else {
        o += '\r';
      }
    } else if (s[i] == '\n') {
      o += "\r\n";
    } else {
      o += s[i];
    }
  }
  return o;
}

// A single pass over the input, so "\r\r\n" becomes "\r\n" and not "\n".
std::string RemoveCR(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    o += s[i];
  }
  return o;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* blob = new TCRBlobData();
  blob->FPieceSize = 7;
  std::string model;
  size_t i = 0;
  // Past the end of the input this gives 0, so an operation cut short still runs, with zero
  // operands.
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t op = next() % 10;
    const uint32_t a = next();
    const uint32_t b = next();
    switch (op) {
      case 0: {  // write b bytes of input at a
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(b % 40, size - i));
        blob->Write(a, n, data + i);
        // A write that starts past the end must land at the end, with no gap: with 5 bytes stored,
        // a = 9 writes at 5.
        const size_t pos = std::min<size_t>(a, model.size());
        if (model.size() < pos + n) model.resize(pos + n);
        std::memcpy(model.data() + pos, data + i, n);
        i += n;
        break;
      }
      case 1:
        blob->Truncate(a);
        if (a < model.size()) model.resize(a);
        if (a == 0) model.clear();
        break;
      case 2:
        // Unlike Truncate this can grow the value, and the model expects zero bytes in the new
        // part.
        blob->SetSize(a * 3);
        model.resize(a * 3);
        break;
      case 3: {
        std::string buf(model.size() + 1, '\0');
        const uint32_t got = blob->Read(a, b, buf.data());
        // A count of 0 means up to the end, and a longer one is clipped: for 10 bytes, a = 4
        // expects 6 with b = 0 or b = 20, and a = 12 expects 0.
        const size_t expect = a > model.size() ? 0 : (b == 0 ? model.size() - a : std::min<size_t>(b, model.size() - a));
        Check(got == expect);
        Check(std::memcmp(buf.data(), model.data() + (a > model.size() ? 0 : a), got) == 0);
        break;
      }
      case 4:
        blob->Defrag(a % 16);
        break;
      case 5:
        blob->AddCRString();
        model = AddCR(model);
        break;
      case 6:
        blob->RemoveCRString();
        model = RemoveCR(model);
        break;
      case 7: {
        auto* dest = new TCRBlobData();
        blob->CopyTo(dest);
        Check(ReadAll(dest) == model);
        dest->Free();
        break;
      }
      case 8: {
        const jvo::String s = jvo::Utf8ToString(model);
        Check(blob->GetSizeUni() == s.size() * 2);
        try {
          const uint32_t pos = blob->TranslatePositionToUni(a * 2);
          Check(pos <= model.size());
          // Offsets are in bytes of UTF-16: a = 3 asks for offset 6, and the prefix returned must
          // decode to 3 units.
          Check(jvo::Utf8ToString(std::string_view(model).substr(0, pos)).size() * 2 == a * 2);
        } catch (const jvo::Exception&) {
        }
        break;
      }
      case 9:
        // The added 1 keeps the piece size in 1 to 64, never 0.
        blob->FPieceSize = 1 + a % 64;
        break;
    }
    Check(ReadAll(blob) == model);
  }
  blob->Free();
  return 0;
}
