// Decodes arbitrary bytes with every template of the ASN.1 catalogue. A
// decode may return false or raise EScError; it must never read outside the
// input. After a successful decode every element's getters run over the
// recorded ranges (their errors are EScError too), and every decoded object
// identifier is encoded again.
#include <cstddef>
#include <cstdint>

#include "pki/asn1.h"
#include "pki/asn1_templates.h"

using namespace jvo;

namespace {

void Touch(TASN1Element* e, int depth) {
  if (depth > 200) __builtin_trap();  // nesting must stay bounded
  try {
    (void)e->GetAsBytes();
    (void)e->GetAsString();
    (void)e->GetEncodedData();
  } catch (const EScError&) {
  }
  switch (e->GetDataType()) {
    case dtInt:
    case dtEnum:
      try {
        (void)e->GetAsInteger();
      } catch (const EScError&) {
      }
      break;
    case dtOid:
      try {
        const String dotted = e->GetAsOID();
        if (!dotted.empty()) (void)TASN1Encoder::WriteOid(dotted);
      } catch (const EScError&) {
      }
      break;
    case dtUtcTime:
    case dtGenTime:
      try {
        (void)e->GetAsTimestamp();
      } catch (const EScError&) {
      }
      break;
    default:
      break;
  }
  for (int i = 0; i < e->GetItemCount(); ++i) Touch(e->GetItem(i), depth + 1);
  for (int i = 0; i < e->MemberCount(); ++i) Touch(e->Member(i), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TBytes input(data, data + size);
  for (int no = 0; no < kASN1TemplateCount; ++no) {
    TASN1Codec codec;
    try {
      if (!codec.Parse(no, input)) continue;
    } catch (const EScError&) {
      continue;
    }
    Touch(codec.Root(), 0);
  }
  return 0;
}
