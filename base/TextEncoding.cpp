/*
 * Answers with string literals out of one switch, so the caller never frees the result but must
 * test it for nullptr, which stands for every number without a case of its own.
 */
#include "base/TextEncoding.h"

const char* hv_text_encoding_converter(HVTextEncoding encoding) {
    switch (encoding) {
    case kHVTextEncodingMacRoman: return "macos-0_2-10.2";
    case kHVTextEncodingMacJapanese: return "Shift_JIS";
    case kHVTextEncodingMacChineseTrad: return "Big5";
    case kHVTextEncodingMacKorean: return "EUC-KR";
    case kHVTextEncodingMacGreek: return "macos-6_2-10.4";
    case kHVTextEncodingMacCyrillic: return "macos-7_3-10.2";
    case kHVTextEncodingMacUkrainian: return "x-MacUkraine";
    case kHVTextEncodingMacChineseSimp: return "GB2312";
    case kHVTextEncodingMacCentralEurRoman: return "macos-29-10.2";
    case kHVTextEncodingMacTurkish: return "macos-35-10.2";
    default: return nullptr;
    }
}
