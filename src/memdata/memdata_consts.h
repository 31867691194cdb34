// Messages and the source-unit name of the record store.
#pragma once

namespace jvo {

// Unit name that internal consistency checks of the record store carry.
inline constexpr const char16_t* kMemDataUnit = u"Common\\Source\\MemData";

// Texts of the data-access message table used by the record store.
inline constexpr const char16_t* SFieldNotFound = u"Field %s not found";
inline constexpr const char16_t* SAttributeNotFound = u"Attribute %s not found";
inline constexpr const char16_t* SInvalidSharedObject = u"Invalid SharedObject";
inline constexpr const char16_t* SNotBlob = u"Field is not BLOB";
inline constexpr const char16_t* SInvalidBlob = u"Invalid BLOB";
inline constexpr const char16_t* SInvalidBlobPosition = u"Invalid BLOB position";
inline constexpr const char16_t* SBlobTooLarge = u"BLOB value exceeds 4 GB";
inline constexpr const char16_t* SBlobMustBeCached = u"Blob must be in cached mode";
inline constexpr const char16_t* SCannotChangeIsUnicode = u"Cannot change IsUnicode if Size > 0";
inline constexpr const char16_t* SInvalidIndexFieldNames = u"Invalid IndexFieldNames format!";

}  // namespace jvo
