// Mac text encoding numbers of legacy names (HFS volume and catalog names,
// the encoding hint of a new volume) and the ICU converter of each.
#pragma once

#include <cstdint>

using HVTextEncoding = uint32_t;

enum : HVTextEncoding {
    kHVTextEncodingMacRoman = 0,
    kHVTextEncodingMacJapanese = 1,
    kHVTextEncodingMacChineseTrad = 2,
    kHVTextEncodingMacKorean = 3,
    kHVTextEncodingMacArabic = 4,
    kHVTextEncodingMacHebrew = 5,
    kHVTextEncodingMacGreek = 6,
    kHVTextEncodingMacCyrillic = 7,
    kHVTextEncodingMacChineseSimp = 25,
    kHVTextEncodingMacCentralEurRoman = 29,
    kHVTextEncodingMacTurkish = 35,
    kHVTextEncodingMacCroatian = 36,
    kHVTextEncodingMacIcelandic = 37,
    kHVTextEncodingMacRomanian = 38,
    kHVTextEncodingMacFarsi = 140,
    kHVTextEncodingMacUkrainian = 152,
};

// The ICU converter name for an encoding, or nullptr when there is none
// (Arabic, Hebrew, Croatian, Icelandic, Romanian, Farsi and the rest).
// MacRoman, Greek, Cyrillic, Ukrainian, Central European and Turkish use
// ICU's Mac tables; Japanese, both Chinese and Korean use the nearest
// standard tables (Shift_JIS, Big5, GB2312, EUC-KR).
const char* hv_text_encoding_converter(HVTextEncoding encoding);
