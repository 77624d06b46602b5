/*
 * Converts between a 32-bit value and four MacRoman characters. Display goes byte by byte through
 * characterOf, while reading and the check during typing both rest on macRomanBytes. That method
 * answers an empty array for empty text and nothing for text it cannot convert, and its callers
 * report the two cases differently.
 */
#include "gui/app/QVSignatureFormatter.h"

#include <vector>

#include "base/Localize.h"
#include "base/text_conv.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

QString notMacRoman() { return L("Only MacRoman characters are permitted in signature words"); }
QString notFour() { return L("Signature words must contain four characters"); }

// One MacRoman byte as text; "." for a control character.
QString characterOf(uint8_t byte) {
    if (byte < 0x20 || byte == 0x7F) return QStringLiteral(".");
    // A Pascal string: the length, 1, and then the character.
    const uint8_t pstring[2] = {1, byte};
    char out[8] = {};
    if (pstring_to_utf8(pstring, out, sizeof out) == 0) return QStringLiteral(".");
    return QString::fromUtf8(out);
}

}  // namespace

std::optional<QByteArray> QVSignatureFormatter::macRomanBytes(const QString& text) {
    if (text.isEmpty()) return QByteArray();
    const QByteArray utf8 = text.toUtf8();
    // The converter gets no input length and so stops at a zero byte, which would silently drop
    // the text after it.
    if (utf8.contains('\0')) return std::nullopt;
    // A character MacRoman lacks is written as "?": the way back shows it.
    std::vector<uint8_t> bytes(size_t(utf8.size()));
    const uint32_t n = utf8_to_macroman(utf8.constData(), bytes.data(), uint32_t(bytes.size()));
    // The length must fit the single length byte of the Pascal string built next.
    if (n == 0 || n > 255) return std::nullopt;
    std::vector<uint8_t> pstring(n + 1);
    pstring[0] = uint8_t(n);
    std::copy(bytes.begin(), bytes.begin() + n, pstring.begin() + 1);
    std::vector<char> back(size_t(n) * 4 + 1);
    const uint32_t m = pstring_to_utf8(pstring.data(), back.data(), uint32_t(back.size()));
    // A typed "?" comes back unchanged and passes; a character turned into "?" comes back
    // different from the input and is refused.
    if (QByteArray(back.data(), int(m)) != utf8) return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), int(n));
}

QString QVSignatureFormatter::stringForObjectValue(const Value& value) const {
    if (!value.isNumber() || value.type() == Value::Type::Bool) return {};
    const uint32_t v = uint32_t(value.uint64Value());
    QString out;
    // 0x48465300 gives "H", "F", "S" and then "." for the zero byte.
    for (int shift = 24; shift >= 0; shift -= 8) out += characterOf(uint8_t(v >> shift));
    return out;
}

std::optional<Value> QVSignatureFormatter::getObjectValue(const QString& text, QString* error) const {
    const auto bytes = macRomanBytes(text);
    if (!bytes) {
        if (error) *error = notMacRoman();
        return std::nullopt;
    }
    if (bytes->size() != 4) {
        if (error) *error = notFour();
        return std::nullopt;
    }
    uint32_t v = 0;
    // "ABCD" gives 0x41424344. The cast prevents sign extension: where char is signed, a byte from
    // 0x80 up would otherwise set all the higher bits.
    for (char c : *bytes) v = (v << 8) | uint8_t(c);
    return Value(v);
}

QValidator::State QVSignatureFormatter::partialState(const QString& text, QString* error) const {
    const auto bytes = macRomanBytes(text);
    if (!bytes) {
        if (error) *error = notMacRoman();
        return Invalid;
    }
    if (bytes->size() > 4) {
        if (error) *error = notFour();
        return Invalid;
    }
    // Zero to three characters stay Intermediate, so the user can go on typing.
    return bytes->size() == 4 ? Acceptable : Intermediate;
}
