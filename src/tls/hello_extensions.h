// Hello extensions: one class per extension kind the client knows, an
// unknown-extension class for every other type, and TTlsHelloExtensions,
// the owning list that encodes and decodes a whole extensions block.
//
// Decoding checks every length against the body it was given and raises
// EScError seWrongExtensionData (107) or seInvalidMessage (77) for bytes that
// do not fit; nothing is read outside the body. The key_share extension
// of TLS 1.3, which also holds the ephemeral keys, is in tls13_key_share.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/byte_reader.h"
#include "pki/sc_algorithms.h"
#include "pki/sc_error.h"
#include "rtl/ustring.h"

namespace jvo {

enum TTlsExtensionKind : uint8_t {
  ekUnknown = 0,
  ekServerName = 1,
  ekMaxFragmentLength = 2,
  ekExtendedMasterSecret = 3,
  ekSessionTicket = 4,
  ekSignatureAlgorithms = 5,
  ekStatusRequest = 6,
  ekSignedCertificateTimestamp = 7,
  ekAlpn = 8,
  ekChannelId = 9,
  ekSupportedGroups = 10,
  ekEcPointFormats = 11,
  ekRenegotiationInfo = 12,
  ekEarlyData = 13,
  ekSupportedVersions = 14,
  ekCookie = 15,
  ekSignatureAlgorithmsCert = 16,
  ekKeyShare = 17,
  ekPostHandshakeAuth = 18,
};

// The wire type of a kind (65535 for ekUnknown).
uint16_t ExtensionWireType(TTlsExtensionKind Kind);

// ExtensionBody: a checked reader over an extension's body, Data[Offset ..
// Offset+Length), for the decoders. A body outside Data, or a read past
// its end, calls Fail; without one, EScError seWrongExtensionData.
TByteReader ExtensionBody(const TBytes& Data, int32_t Offset, int32_t Length, TByteReader::TFail Fail = nullptr);

// TTlsSignatureSchemeInfo: the hash, key algorithm and padding of one entry
// of the signature-scheme table (Ed25519 signs without a separate hash).
struct TTlsSignatureSchemeInfo {
  TScHashAlgorithm Hash;
  TScAsymmetricAlgorithm Signature;
  uint8_t Padding;  // TScPaddingScheme: psPKCS1, psPSS, or psNone for ECDSA/EdDSA
};
const TTlsSignatureSchemeInfo& SignatureSchemeInfo(int Index);

class TTlsHelloExtension {
 public:
  virtual ~TTlsHelloExtension() = default;
  virtual TTlsExtensionKind GetKind() const = 0;
  virtual uint16_t GetType() const { return ExtensionWireType(GetKind()); }
  virtual TBytes Encode() const = 0;
  // Decode: reads the body Data[Offset .. Offset+Length).
  virtual void Decode(const TBytes& Data, int32_t Offset, int32_t Length) = 0;
  // Clone: a new extension of the same class with the same contents.
  virtual std::unique_ptr<TTlsHelloExtension> Clone() const = 0;
  virtual const char16_t* ClassName() const = 0;
  TBytes EncodeWithHeader() const;
};

template <class T, TTlsExtensionKind K>
class TTlsExtensionOf : public TTlsHelloExtension {
 public:
  static constexpr TTlsExtensionKind Kind = K;
  TTlsExtensionKind GetKind() const override { return K; }
  std::unique_ptr<TTlsHelloExtension> Clone() const override {
    return std::make_unique<T>(static_cast<const T&>(*this));
  }
};

#define JVO_TLS_EXTENSION(Name, Kind) \
  class Name : public TTlsExtensionOf<Name, Kind> { \
   public: \
    const char16_t* ClassName() const override { return u"" #Name; }

class TTlsUnknownExtension : public TTlsExtensionOf<TTlsUnknownExtension, ekUnknown> {
 public:
  const char16_t* ClassName() const override { return u"TTlsUnknownExtension"; }
  uint16_t GetType() const override { return FType; }
  TBytes Encode() const override { return FData; }
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  uint16_t FType = 65535;
  TBytes FData;
};

JVO_TLS_EXTENSION(TTlsServerNameExtension, ekServerName)
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  // Encoding an empty list gives it one empty name first.
  mutable std::vector<String> FServerNames;
};

enum TTlsMaxFragmentLength : uint8_t { mfl512 = 1, mfl1024 = 2, mfl2048 = 3, mfl4096 = 4 };
JVO_TLS_EXTENSION(TTlsMaxFragmentLengthExtension, ekMaxFragmentLength)
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  TTlsMaxFragmentLength FMaxFragmentLength = mfl4096;
};

JVO_TLS_EXTENSION(TTlsExtendedMasterSecretExtension, ekExtendedMasterSecret)
  TBytes Encode() const override { return {}; }
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
};

JVO_TLS_EXTENSION(TTlsSessionTicketExtension, ekSessionTicket)
  TBytes Encode() const override { return FTicket; }
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  TBytes FTicket;
};

class TTlsSignatureAlgorithmsExtension : public TTlsHelloExtension {
 public:
  TTlsExtensionKind GetKind() const override { return ekSignatureAlgorithms; }
  std::unique_ptr<TTlsHelloExtension> Clone() const override {
    return std::make_unique<TTlsSignatureAlgorithmsExtension>(*this);
  }
  const char16_t* ClassName() const override { return u"TTlsSignatureAlgorithmsExtension"; }
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  void AddScheme(uint8_t Scheme) { FSchemes.push_back(Scheme); }
  // AddSchemeFor: the first scheme of the table with this hash and
  // signature algorithm (119 when there is none).
  void AddSchemeFor(TScHashAlgorithm Hash, TScAsymmetricAlgorithm Signature);
  std::vector<uint8_t> FSchemes;
};

class TTlsSignatureAlgorithmsCertExtension : public TTlsSignatureAlgorithmsExtension {
 public:
  TTlsExtensionKind GetKind() const override { return ekSignatureAlgorithmsCert; }
  std::unique_ptr<TTlsHelloExtension> Clone() const override {
    return std::make_unique<TTlsSignatureAlgorithmsCertExtension>(*this);
  }
  const char16_t* ClassName() const override { return u"TTlsSignatureAlgorithmsCertExtension"; }
};

JVO_TLS_EXTENSION(TTlsStatusRequestExtension, ekStatusRequest)
  TBytes Encode() const override { return {1, 0, 0, 0, 0}; }
  void Decode(const TBytes&, int32_t, int32_t) override {}
};

JVO_TLS_EXTENSION(TTlsSignedCertificateTimestampExtension, ekSignedCertificateTimestamp)
  TBytes Encode() const override { return {}; }
  void Decode(const TBytes&, int32_t, int32_t) override {}
};

JVO_TLS_EXTENSION(TTlsAlpnExtension, ekAlpn)
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  std::vector<String> FProtocolNames;
};

JVO_TLS_EXTENSION(TTlsChannelIdExtension, ekChannelId)
  TBytes Encode() const override { return {}; }
  void Decode(const TBytes&, int32_t, int32_t) override {}
};

JVO_TLS_EXTENSION(TTlsSupportedGroupsExtension, ekSupportedGroups)
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  void AddCurve(uint8_t Curve) { FCurves.push_back(Curve); FGroups.push_back(Curve); }
  void AddFfdheGroup(int Index) { FGroups.push_back(static_cast<uint8_t>(26 + Index)); }
  void AddGroup(uint8_t Group) {
    FGroups.push_back(Group);
    if (Group <= 25) FCurves.push_back(Group);
  }
  std::vector<uint8_t> FCurves;
  std::vector<uint8_t> FGroups;
};

// Point formats: bit 0 uncompressed, 1 ansiX962_compressed_prime, 2 _char2.
JVO_TLS_EXTENSION(TTlsEcPointFormatsExtension, ekEcPointFormats)
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  uint8_t FFormats = 1;
};

JVO_TLS_EXTENSION(TTlsRenegotiationInfoExtension, ekRenegotiationInfo)
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  void SetClientVerifyData(const TBytes& Data, int32_t Offset, int32_t Count);
  void SetServerVerifyData(const TBytes& Data, int32_t Offset, int32_t Count);
  void Reset();
  // CheckServerInfo: the RFC 5746 check of the server's extension.
  void CheckServerInfo(const TTlsRenegotiationInfoExtension& Server);
  bool FRenegotiating = false;
  TBytes FClientVerifyData, FServerVerifyData, FReceivedClientVerifyData, FReceivedServerVerifyData;
  // FReceivedLength: the length of the decoded renegotiated_connection.
  size_t FReceivedLength = 0;
  bool FSecureRenegotiation = false;
};

JVO_TLS_EXTENSION(TTlsEarlyDataExtension, ekEarlyData)
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  uint32_t FMaxEarlyDataSize = 0;
};

JVO_TLS_EXTENSION(TTlsSupportedVersionsExtension, ekSupportedVersions)
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  TScSSLProtocols FProtocols = 0;
};

JVO_TLS_EXTENSION(TTlsCookieExtension, ekCookie)
  TBytes Encode() const override;
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
  TBytes FCookie;
};

JVO_TLS_EXTENSION(TTlsPostHandshakeAuthExtension, ekPostHandshakeAuth)
  TBytes Encode() const override { return {}; }
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;
};

#undef JVO_TLS_EXTENSION

class TTlsHelloExtensions {
 public:
  // Add: the list takes the extension; a second one of the same kind (of
  // the same wire type for unknown ones) raises 116.
  void Add(std::unique_ptr<TTlsHelloExtension> Extension);
  void Assign(const TTlsHelloExtensions& Source);
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  TTlsHelloExtension* Item(int Index) const { return FItems.at(static_cast<size_t>(Index)).get(); }
  // Encode: nothing at all for an empty list; else the 2-byte total and
  // each extension with its header.
  TBytes Encode() const;
  // Decode: appends the extensions of a block (the list is not cleared).
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length);
  TTlsHelloExtension* FindByKind(TTlsExtensionKind Kind) const;
  template <class T>
  T* Find() const {
    for (const auto& e : FItems)
      if (auto* t = dynamic_cast<T*>(e.get())) return t;
    return nullptr;
  }
  // CreateByType: a new empty extension of the class of a wire type, an
  // unknown extension of that type when no class has it.
  static std::unique_ptr<TTlsHelloExtension> CreateByType(uint16_t Type);

 private:
  std::vector<std::unique_ptr<TTlsHelloExtension>> FItems;
};

}  // namespace jvo
