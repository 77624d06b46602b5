// Conversions between on-disk name encodings and NUL-terminated UTF-8:
// Pascal strings in a legacy Mac encoding (HFS), UTF-16 big-endian (HFS+)
// and little-endian (GPT, NTFS, Windows boot data). Output buffers have a
// fixed size; bad input becomes "?"; each answers how much it wrote.
#pragma once

#include <cstdint>

#include "base/TextEncoding.h"

// Pascal string (length byte, then bytes) in `encoding` to UTF-8. Writes at
// most outSize - 1 bytes without splitting a character, then a terminator.
// Answers the bytes kept (before the terminator); 0, with the buffer left
// untouched, when the bytes are not text in that encoding or the encoding has
// no converter.
uint32_t pstring_to_utf8_enc(const uint8_t* pstring, char* out, uint32_t outSize,
                             HVTextEncoding encoding);
uint32_t pstring_to_utf8(const uint8_t* pstring, char* out, uint32_t outSize);

// NUL-terminated UTF-8 (or nullptr) to `encoding`, "?" for characters it
// lacks, at most outSize bytes, never splitting a character; no terminator.
// Answers the bytes written; 0 for nullptr or invalid UTF-8.
uint32_t utf8_to_encoding(const char* utf8, uint8_t* out, uint32_t outSize,
                          HVTextEncoding encoding);
uint32_t utf8_to_macroman(const char* utf8, uint8_t* out, uint32_t outSize);

// The number of UTF-8 bytes utf16_to_utf8 produces for big-endian units,
// without a size limit and without the terminator.
uint32_t utf16be_utf8_length(const uint16_t* units, uint32_t count);

// UTF-16 (units stored big-endian, or little-endian when littleEndian is not
// 0) to UTF-8. U+0000 becomes C0 80; an unpaired surrogate becomes "?"; a
// character that does not fit in the room left becomes "?". Always
// terminates when outSize is at least 1 (so at most outSize - 1 bytes of
// text). Answers the bytes written before the terminator.
uint32_t utf16_to_utf8(const uint16_t* units, uint32_t count, char* out, uint32_t outSize,
                       int littleEndian);

// UTF-8 bytes (or nullptr) to UTF-16 stored in the requested byte order.
// Stops at byteCount, at a 0 byte or when `capacity` units are written;
// malformed bytes become "?". Adds a 0 unit when room is left. Answers the
// units written before the terminator.
uint32_t utf8_to_utf16(const uint8_t* utf8, uint32_t byteCount, uint16_t* out, uint32_t capacity,
                       int littleEndian);
