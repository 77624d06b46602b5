// The inspector's formatters and the partition-type menu, as tables: what a
// value shows as, what typed text stores (or why it is refused), and what is
// accepted while typing; the menu's order, its shared tags and its last item.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QMenu>

#include <map>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "gui/app/PartitionTypeMap+GUI.h"
#include "gui/app/QVBlockNumberFormatter.h"
#include "gui/app/QVPropertyHexFormatter.h"
#include "gui/app/QVPropertyTableColumn.h"
#include "gui/app/QVSignatureFormatter.h"
#include "shared/model/PartitionMapDetector.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/PartitionTypeMap.h"

namespace {

struct ParseCase {
    const char* text;
    std::optional<uint64_t> value;  // none: refused
    const char* error;              // the refusal's message
};

// What the formatter stores for each text (or refuses, and why).
void expectParses(const QVPropertyFormatter& f, const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        // The trace adds the text to a failure message, which would otherwise point at the same
        // line for every row.
        SCOPED_TRACE(c.text);
        QString error;
        const auto v = f.getObjectValue(QString::fromUtf8(c.text), &error);
        // This tests whether a value is expected, not whether it is nonzero, so a row expecting 0
        // would still count as accepted.
        if (c.value) {
            // A failure leaves this helper and skips its remaining rows, but the calling test goes
            // on.
            ASSERT_TRUE(v) << error.toStdString();
            EXPECT_EQ(v->uint64Value(), *c.value);
        } else {
            EXPECT_FALSE(v);
            EXPECT_EQ(error.toStdString(), c.error);
        }
    }
}

// Intermediate means more typing could still complete the text, Acceptable that it could be stored
// now, and Invalid that no further typing can mend it, so the keystroke is refused.
void expectPartial(const QVPropertyFormatter& f, const std::vector<std::pair<const char*, QValidator::State>>& cases) {
    for (const auto& [text, state] : cases) {
        SCOPED_TRACE(text);
        // validate() takes its text and cursor position by non-const reference and may change
        // them, so each row gets fresh ones.
        QString t = QString::fromUtf8(text);
        int pos = 0;
        EXPECT_EQ(f.validate(t, pos), state);
    }
}

}  // namespace

TEST(PropertyFormatters, HexShowsEightDigitsAndRefusesWhatPassesThirtyTwoBits) {
    QVPropertyHexFormatter f;
    EXPECT_EQ(f.stringForObjectValue(Value(255)), "0x000000ff");
    EXPECT_EQ(f.stringForObjectValue(Value(0xDEADBEEFu)), "0xdeadbeef");
    // Text held in a Value is parsed by the same notation as typed text: $1f is 31 and comes out
    // padded to eight digits. Text that does not parse, as in the next check, shows as zero.
    EXPECT_EQ(f.stringForObjectValue(Value("$1f")), "0x0000001f");
    EXPECT_EQ(f.stringForObjectValue(Value("flags")), "0x00000000");
    // Hex digits need a $ or 0x prefix, so a bare "ff" is refused as a bad decimal. 4294967297 is
    // 2^32 + 1 and would be stored as 1 if cut to 32 bits; 0x100000000 would become 0.
    expectParses(f, {
                        {"$ff", 255, ""},
                        {"0xff", 255, ""},
                        {"255", 255, ""},
                        {"0xFFFFFFFF", 0xFFFFFFFFull, ""},
                        {"4294967295", 0xFFFFFFFFull, ""},
                        // Past 32 bits: refused, never cut to the low bits.
                        {"4294967297", std::nullopt, "Bad value"},
                        {"0x100000000", std::nullopt, "Bad value"},
                        {"0x", std::nullopt, "Bad value"},
                        {"", std::nullopt, "Bad value"},
                        {"ff", std::nullopt, "Bad value"},
                        {"0xfg", std::nullopt, "Bad value"},
                        {"-1", std::nullopt, "Bad value"},
                    });
    // A lone prefix is Intermediate here although it is refused as finished text above, or nobody
    // could type past it. Nine hex digits and 42949672950 are already too large, and another digit
    // cannot make them smaller.
    expectPartial(f, {
                         {"", QValidator::Intermediate},
                         {"$", QValidator::Intermediate},
                         {"0x", QValidator::Intermediate},
                         {"0", QValidator::Acceptable},
                         {"0xff", QValidator::Acceptable},
                         {"0xfg", QValidator::Invalid},
                         {"12a", QValidator::Invalid},
                         {"$123456789", QValidator::Invalid},
                         {"42949672950", QValidator::Invalid},
                     });
}

TEST(PropertyFormatters, SignatureIsFourMacRomanCharacters) {
    QVSignatureFormatter f;
    // The first character is the highest byte: 1094861636 is 0x41424344, the codes of A, B, C and
    // D.
    EXPECT_EQ(f.stringForObjectValue(Value(1094861636)), "ABCD");
    // A zero byte and a control character show as dots; MacRoman's upper half as its characters.
    EXPECT_EQ(f.stringForObjectValue(Value(0x41004308u)), "A.C.");
    EXPECT_EQ(f.stringForObjectValue(Value(0x8E414243u)), "\u00e9ABC");
    // Unlike the hex formatter, this one does not parse text held in a Value; it shows nothing.
    EXPECT_EQ(f.stringForObjectValue(Value("ABCD")), "");
    // Length is counted in characters, not UTF-8 bytes, so the accented e counts once. The emoji
    // takes two UTF-16 units in a QString, which brings its text to four, so it passes the length
    // check and is refused for its characters instead.
    expectParses(f, {
                        {"ABCD", 1094861636, ""},
                        {"\u00e9ABC", 0x8E414243u, ""},
                        {"ABC", std::nullopt, "Signature words must contain four characters"},
                        {"ABCDE", std::nullopt, "Signature words must contain four characters"},
                        {"AB\u4e2dD", std::nullopt, "Only MacRoman characters are permitted in signature words"},
                        {"AB\U0001F600", std::nullopt, "Only MacRoman characters are permitted in signature words"},
                    });
    // What it stores shows as it was typed.
    EXPECT_EQ(f.stringForObjectValue(*f.getObjectValue("hfs+")), "hfs+");
    // Too short is Intermediate, but a fifth character or one outside MacRoman is Invalid at once,
    // even in a text that is still short.
    expectPartial(f, {
                         {"", QValidator::Intermediate},
                         {"ABC", QValidator::Intermediate},
                         {"ABCD", QValidator::Acceptable},
                         {"ABCDE", QValidator::Invalid},
                         {"A\u4e2d", QValidator::Invalid},
                     });
    QString why;
    // partialState() gives the reason along with the state, which validate() has no way to return.
    EXPECT_EQ(f.partialState("ABCDE", &why), QValidator::Invalid);
    EXPECT_EQ(why, "Signature words must contain four characters");
}

TEST(PropertyFormatters, BlockNumbersGroupDigitsAndRefuseOverflow) {
    QVBlockNumberFormatter comma(",", nullptr);
    EXPECT_EQ(comma.stringForObjectValue(Value(1234567)), "1,234,567");
    // The text offered for editing has no separators, so the user does not have to keep the
    // grouping right while changing digits.
    EXPECT_EQ(comma.editingStringForObjectValue(Value(1234567)), "1234567");
    EXPECT_EQ(comma.stringForObjectValue(Value(0)), "0");
    // 999 and 1000 lie on either side of the first separator; the million below checks that inner
    // groups keep their zeros.
    EXPECT_EQ(comma.stringForObjectValue(Value(999)), "999");
    EXPECT_EQ(comma.stringForObjectValue(Value(1000)), "1,000");
    EXPECT_EQ(comma.stringForObjectValue(Value(1000000)), "1,000,000");
    // The largest 64-bit value has 20 digits, so its first group has two and six full groups
    // follow.
    EXPECT_EQ(comma.stringForObjectValue(Value(static_cast<unsigned long long>(UINT64_MAX))),
              "18,446,744,073,709,551,615");
    EXPECT_EQ(comma.stringForObjectValue(Value("x")), "0");
    // Separators and outer spaces are dropped before the digits are read. 18446744073709551616 is
    // 2^64, one more than fits, and must be refused instead of wrapping to 0.
    expectParses(comma, {
                            {"1,234,567", 1234567, ""},
                            {"1234567", 1234567, ""},
                            {"  42 ", 42, ""},
                            {"18446744073709551615", UINT64_MAX, ""},
                            {"18446744073709551616", std::nullopt, "Number too large."},
                            {"99999999999999999999999", std::nullopt, "Number too large."},
                            {"12a", std::nullopt, "Non-digit character in string."},
                            {"1.5", std::nullopt, "Non-digit character in string."},
                            {"-3", std::nullopt, "Non-digit character in string."},
                        });
    // The position of a separator is not checked: "1,2" is Acceptable though no grouping would
    // produce it. This lets a user delete digits from a grouped number without being blocked.
    expectPartial(comma, {
                             {"", QValidator::Intermediate},
                             {"1,2", QValidator::Acceptable},
                             {"12a", QValidator::Invalid},
                             {"18446744073709551616", QValidator::Invalid},
                         });
    // Another separator, of more than one byte.
    QVBlockNumberFormatter thin("\u202f", nullptr);
    EXPECT_EQ(thin.stringForObjectValue(Value(1234567)), "1\u202f234\u202f567");
    EXPECT_EQ(thin.getObjectValue("1\u202f234\u202f567")->uint64Value(), 1234567u);
    // Just the formatter's own separator is skipped; a comma is an ordinary non-digit to this one.
    EXPECT_FALSE(thin.getObjectValue("1,234"));
}

TEST(PropertyFormatters, EachPropertyTypeHasItsCellAndFormatter) {
    using C = QVPropertyTableColumn;
    const struct {
        const char* type;
        C::CellKind cell;
        C::FormatterKind formatter;
        // Compared for Unit cells alone, where it tells sizes counted in blocks from sizes in
        // bytes; in the other rows it is a filler.
        bool blocks;
    } table[] = {
        {QVPropertyTypeBoolean, C::CellKind::CheckBox, C::FormatterKind::None, false},
        {QVPropertyTypeFlags, C::CellKind::Text, C::FormatterKind::Hex, false},
        {QVPropertyTypeChecksum, C::CellKind::Text, C::FormatterKind::Hex, false},
        {QVPropertyTypeAddress, C::CellKind::Text, C::FormatterKind::Hex, false},
        {QVPropertyTypeSignatureHex, C::CellKind::Text, C::FormatterKind::Hex, false},
        {QVPropertyTypeSizeBlocks, C::CellKind::Unit, C::FormatterKind::None, true},
        {QVPropertyTypeSizeBytes, C::CellKind::Unit, C::FormatterKind::None, false},
        {QVPropertyTypeString, C::CellKind::Text, C::FormatterKind::None, false},
        {QVPropertyTypeNil, C::CellKind::Text, C::FormatterKind::None, false},
        {QVPropertyTypeSignature, C::CellKind::Signature, C::FormatterKind::Signature, false},
        {QVPropertyTypeDate, C::CellKind::Text, C::FormatterKind::Date, false},
        {QVPropertyTypeNumber, C::CellKind::Text, C::FormatterKind::Number, false},
        {QVPropertyTypeBlockNumber, C::CellKind::Text, C::FormatterKind::Number, false},
        {"Something Else", C::CellKind::Text, C::FormatterKind::Number, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.type);
        // An unknown type name still gets a choice: "Something Else" comes out as a Text cell with
        // the Number formatter.
        const C::Choice c = C::choiceForType(row.type);
        EXPECT_EQ(c.cell, row.cell);
        EXPECT_EQ(c.formatter, row.formatter);
        if (c.cell == C::CellKind::Unit) {
            EXPECT_EQ(c.blocks, row.blocks);
        }
    }
}

namespace {

// A filesystem that offers two display names for one partition type.
class TwoNamesClass : public PartitionSupportClass {
public:
    std::string className() const override { return "TwoNamesClass"; }
    std::shared_ptr<PartitionSupportObject> makeSupportObject(PartitionObj&) const override { return nullptr; }
    std::optional<std::vector<std::string>> supportedDisplayTypes() const override {
        // The names are given out of order on purpose of the check below: "Another Mixed FS" has
        // to be sorted ahead of "Mixed FS".
        return std::vector<std::string>{"Mixed FS", "Another Mixed FS"};
    }
};

}  // namespace

TEST(PartitionTypeMenu, SortedCaseSensitivelyThenSeparatorAndOther) {
    // No type at all: still the separator and "Other".
    PartitionTypeMap none(nullptr);
    const auto bare = PartitionTypeMapGUI::partitionTypeMenuItems(none);
    // size() is unsigned, so with fewer than two items the index size() - 2 would wrap to a huge
    // number; the test has to stop here.
    ASSERT_GE(bare.size(), 2u);
    EXPECT_TRUE(bare[bare.size() - 2].separator);
    EXPECT_EQ(bare.back().title, "Other");
    EXPECT_EQ(bare.back().tag, -1);

    // T_apple and T_Apple differ in case alone, as do their titles, so a lookup or sort that
    // ignored case would merge or misplace them.
    Value resource(ValueDict{{"displayNames", Value(ValueDict{{"T_apple", Value("apple")},
                                                              {"T_Apple", Value("Apple")},
                                                              {"T_zeta", Value("Zeta")},
                                                              {"T_banana", Value("banana")}})}});
    PartitionTypeMap map(&resource);
    // The map is given the address of this object; being static, it outlives the map.
    static TwoNamesClass twoNames;
    map.registerPartitionType("T_mixed", &twoNames);
    std::vector<QString> titles;
    std::map<QString, int> tags;
    for (const auto& item : PartitionTypeMapGUI::partitionTypeMenuItems(map)) {
        // Titles starting with PC_ are left out so that the exact list below holds just the names
        // supplied in this test.
        if (item.separator || item.title.startsWith("PC_") || item.tag == -1) continue;
        titles.push_back(item.title);
        tags[item.title] = item.tag;
    }
    // Capitals first in plain character order.
    EXPECT_EQ(titles, (std::vector<QString>{"Another Mixed FS", "Apple", "Mixed FS", "Zeta", "apple", "banana"}));
    // One item per display name, all with the type's tag; each tag maps back.
    EXPECT_EQ(tags["Mixed FS"], tags["Another Mixed FS"]);
    EXPECT_EQ(map.partitionTypeForTag(uint32_t(tags["Mixed FS"])), "T_mixed");
    // Looking up "Apple" must give T_Apple and not T_apple, which shows that the two types have
    // tags of their own.
    EXPECT_EQ(map.partitionTypeForTag(uint32_t(tags["Apple"])), "T_Apple");

    // The menu and the pop-up hold the same items, "Other" last after a separator.
    std::unique_ptr<QMenu> menu(PartitionTypeMapGUI::buildPartitionTypeMenu(map));
    // The caller owns the menu that is returned, so it is held in a unique_ptr.
    const auto actions = menu->actions();
    ASSERT_GE(actions.size(), 2);
    EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());
    EXPECT_EQ(actions.back()->text(), "Other");
    EXPECT_EQ(actions.back()->data().toInt(), -1);
    for (QAction* a : actions) EXPECT_TRUE(a->isEnabled());
    QComboBox popUp;
    PartitionTypeMapGUI::fillPartitionTypePopUp(&popUp, map);
    // A separator takes up an index in the combo box just as it does among the menu's actions, so
    // the counts can be compared directly.
    EXPECT_EQ(popUp.count(), actions.size());
    EXPECT_EQ(popUp.itemText(popUp.count() - 1), "Other");
    EXPECT_EQ(popUp.itemData(popUp.count() - 1).toInt(), -1);
    EXPECT_FALSE(popUp.itemData(popUp.count() - 2).isValid());  // the separator
}

TEST(PartitionTypeMenu, NoSchemeOffersOneNameTwice) {
    // The registry as the program has it, the filesystems' types bound.
    PartitionMapDetector& detector = PartitionMapDetector::sharedPartitionMapDetector();
    const PartitionTypeMap& types = PartitionTypeMap::sharedPartitionTypeMap();
    const auto items = PartitionTypeMapGUI::partitionTypeMenuItems(types);
    // Without a scheme the loop would run no checks and the test would pass for nothing.
    ASSERT_FALSE(detector.schemes().empty());
    for (const PartitionMapClass* scheme : detector.schemes()) {
        SCOPED_TRACE(scheme->userVisibleName());
        // The items a map of this scheme enables, by title: the type behind each.
        std::map<QString, std::vector<std::string>> typesOf;
        for (const auto& item : items) {
            // "Other" has the tag -1, which the cast below would turn into 4294967295, so negative
            // tags are dropped first.
            if (item.separator || item.tag < 0) continue;
            const auto type = types.partitionTypeForTag(uint32_t(item.tag));
            // The tag may have no type, so that is tested before the dereference. Types this
            // scheme does not know are left out, since two types may share a title as long as no
            // one scheme offers both.
            if (type && types.isKnownType(*type, *scheme)) typesOf[item.title].push_back(*type);
        }
        // If the scheme enabled nothing, the loop below would have nothing to check and would
        // pass.
        EXPECT_GT(typesOf.size(), 1u);
        for (const auto& [title, named] : typesOf) {
            std::string list;
            for (const std::string& t : named) list += " " + t;
            // Two types under one title would leave a user unable to tell which one an item sets;
            // the message names every type involved.
            EXPECT_EQ(named.size(), 1u) << "\"" << title.toStdString() << "\" is offered for" << list;
        }
    }
}
