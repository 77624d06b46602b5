// The unit field as a user drives it: typing, Return, focus, the pill menu
// by mouse and keyboard, and what accessibility reports.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLocale>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "KitTestSupport.h"
#include "base/QVSizeFormatter.h"
#include "gui/kit/KitLook.h"
#include "gui/kit/UnitTextField.h"

namespace {

constexpr quint64 G = 1073741824ull;

QAction* actionWithTag(QMenu* menu, int tag) {
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && a->data().toInt() == tag) return a;
    return nullptr;
}

class UnitField : public ::testing::Test {
protected:
    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        label = new QLabel("Partition size:", &window);
        field = new UnitTextField(&window);
        other = new QLineEdit(&window);
        layout->addWidget(label);
        layout->addWidget(field);
        layout->addWidget(other);
        field->setUnitInformation(sizeUnitInformation(false));
        field->setUnit(1);
        field->setValue(1500000000ull);
        field->setUnit(3);
        field->setAccessibilityTitleLabel(label);
        window.resize(360, 120);
        ASSERT_TRUE(kittest::showAndWait(window));
        other->setFocus();
    }
    void TearDown() override {
        if (QMenu* m = kittest::activeMenu()) m->close();
    }
    QPoint pillCentre() const { return field->popupFrame().center().toPoint(); }

    QWidget window;
    QLabel* label;
    UnitTextField* field;
    QLineEdit* other;
};

TEST_F(UnitField, TypingASizeAndReturnStoresIt) {
    QSignalSpy committed(field, &UnitTextField::valueCommitted);
    field->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(field->hasFocus());
    EXPECT_TRUE(field->isEditing());
    EXPECT_EQ(field->text(), "1430.51 MB");  // the editing form: no separators
    EXPECT_EQ(field->selectedText(), field->text());
    QTest::keyClicks(field, "1.5 GB");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->value(), G + G / 2);
    EXPECT_EQ(field->unit(), 4);
    ASSERT_EQ(committed.count(), 1);
    EXPECT_EQ(committed[0][0].toULongLong(), G + G / 2);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->text(), "1.50 GB");
    other->setFocus();
    EXPECT_FALSE(field->isEditing());
    EXPECT_EQ(field->text(), "1.50 GB");
    EXPECT_EQ(committed.count(), 1);  // focus leaving without a change stores nothing
}

TEST_F(UnitField, FocusInAndOutWithoutTypingKeepsTheValue) {
    // 1,430.51 MB read back would be 1,499,998,453 bytes: rounding drift.
    field->setFocus(Qt::TabFocusReason);
    other->setFocus();
    EXPECT_EQ(field->value(), 1500000000ull);
    EXPECT_EQ(field->text(), "1,430.51 MB");
    // A key typed and taken back counts as a change.
    field->setFocus(Qt::TabFocusReason);
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClick(field, Qt::Key_Space);
    QTest::keyClick(field, Qt::Key_Backspace);
    other->setFocus();
    EXPECT_EQ(field->value(), 1499998453ull);
}

TEST_F(UnitField, PillMenuByMouse) {
    QSignalSpy unitChanged(field, &UnitTextField::unitChanged);
    ASSERT_FALSE(field->popupFrame().isEmpty());
    QTest::mouseMove(field, pillCentre());
    EXPECT_TRUE(field->isPopupHovered());
    QTest::mouseClick(field, Qt::LeftButton, {}, pillCentre());
    QMenu* menu = kittest::activeMenu();
    ASSERT_TRUE(menu);
    EXPECT_FALSE(field->hasFocus());  // clicking the pill does not start editing
    EXPECT_FALSE(field->isEditing());
    EXPECT_TRUE(field->isMenuOpen());
    EXPECT_EQ(menu->activeAction(), actionWithTag(menu, 3));  // the current unit under the pointer
    QAction* gb10 = actionWithTag(menu, 8);
    ASSERT_TRUE(gb10);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(gb10).center());
    EXPECT_EQ(field->unit(), 8);
    EXPECT_EQ(field->value(), 1500000000ull);  // the quantity stays
    EXPECT_EQ(field->text(), "1.50 GB10");
    EXPECT_EQ(unitChanged.count(), 1);
    EXPECT_FALSE(kittest::activeMenu());
    // A click on the text focuses and edits.
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(8, field->height() / 2));
    EXPECT_TRUE(field->hasFocus());
    EXPECT_TRUE(field->isEditing());
    EXPECT_TRUE(field->popupFrame().isEmpty());  // no pill while editing
}

TEST_F(UnitField, HoverFollowsThePillWhenTheTextGrows) {
    const QPoint before = pillCentre();
    QTest::mouseMove(field, QPoint(2, 2));  // a move only counts when the pointer moves
    QTest::mouseMove(field, before);
    EXPECT_TRUE(field->isPopupHovered());
    EXPECT_EQ(field->cursor().shape(), Qt::ArrowCursor);
    field->setUnit(1);  // "1,500,000,000 bytes": the pill moves right
    const QPoint after = pillCentre();
    ASSERT_FALSE(RolloverPill::hits(before, field->popupFrame()));
    ASSERT_GT(after.x(), before.x());
    QTest::mouseMove(field, before + QPoint(1, 0));
    EXPECT_FALSE(field->isPopupHovered());
    EXPECT_EQ(field->cursor().shape(), Qt::IBeamCursor);  // over the text
    QTest::mouseMove(field, after);
    EXPECT_TRUE(field->isPopupHovered());
    // Corners of the pill's frame are not the pill.
    QTest::mouseMove(field, field->popupFrame().topLeft().toPoint() + QPoint(1, 1));
    EXPECT_FALSE(field->isPopupHovered());
}

TEST_F(UnitField, PillMenuByKeyboard) {
    field->setFocus(Qt::TabFocusReason);
    QTest::keyClick(field, Qt::Key_Down, Qt::AltModifier);
    QMenu* menu = kittest::activeMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->activeAction(), actionWithTag(menu, 3));
    QTest::keyClick(menu, Qt::Key_Down);  // MB -> GB
    EXPECT_EQ(menu->activeAction(), actionWithTag(menu, 4));
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_FALSE(kittest::activeMenu());
    EXPECT_EQ(field->unit(), 4);
    EXPECT_EQ(field->value(), 1500000000ull);
    EXPECT_TRUE(field->isEditing());
    EXPECT_EQ(field->text(), "1.40 GB");
    // Escape closes the menu and changes nothing; F4 opens it too.
    QTest::keyClick(field, Qt::Key_F4);
    ASSERT_TRUE(kittest::activeMenu());
    QTest::keyClick(kittest::activeMenu(), Qt::Key_Escape);
    EXPECT_FALSE(kittest::activeMenu());
    EXPECT_EQ(field->unit(), 4);
    // Typed text is stored before the menu opens.
    field->selectAll();
    QTest::keyClicks(field, "2 TB");
    QTest::keyClick(field, Qt::Key_F4);
    ASSERT_TRUE(kittest::activeMenu());
    EXPECT_EQ(field->value(), 2ull << 40);
    EXPECT_EQ(kittest::activeMenu()->activeAction(), actionWithTag(kittest::activeMenu(), 5));
}

TEST_F(UnitField, MenuFollowsTheValueAndCustomTags) {
    field->setUnit(1);
    field->setValue(1);
    QMenu* menu = field->unitMenu();
    EXPECT_EQ(actionWithTag(menu, 1)->text(), "byte");
    EXPECT_EQ(field->text(), "1 byte");
    field->setValue(512);
    EXPECT_EQ(actionWithTag(menu, 0)->text(), "block");
    EXPECT_EQ(actionWithTag(menu, 1)->text(), "bytes");
    EXPECT_EQ(actionWithTag(menu, 6)->text(), QString::fromUtf8("KB\u2081\u2080"));
    // A client's menu with an item that is not a unit.
    QMenu custom;
    custom.addAction("bytes")->setData(1);
    custom.addAction("Other\u2026")->setData(-1);
    custom.addAction("KB")->setData(2);
    field->setUnitMenu(&custom);
    EXPECT_EQ(field->unitMenu(), &custom);
    EXPECT_TRUE(actionWithTag(&custom, 1)->isChecked());
    actionWithTag(&custom, -1)->trigger();
    EXPECT_EQ(field->unit(), 1);
    EXPECT_TRUE(actionWithTag(&custom, 1)->isChecked());
    actionWithTag(&custom, 2)->trigger();
    EXPECT_EQ(field->unit(), 2);
    EXPECT_EQ(field->text(), "0.50 KB");
    field->setUnitMenu(nullptr);
    EXPECT_EQ(field->unitMenu(), menu);
    // An empty field shows no pill.
    UnitTextField empty(&window);
    empty.setUnitInformation(sizeUnitInformation(false));
    EXPECT_TRUE(empty.text().isEmpty());
    EXPECT_TRUE(empty.popupFrame().isEmpty());
}

// Types `text` as a user does and presses Return; answers the stored value.
// A character beyond ASCII arrives as a key whose text it is, as a
// keyboard layout or an input method gives it.
std::optional<quint64> typeAndReturn(UnitTextField* field, const QString& text) {
    field->setFocus(Qt::TabFocusReason);
    field->selectAll();
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(field, c.toLatin1());
            continue;
        }
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QApplication::sendEvent(field, &release);
    }
    QTest::keyClick(field, Qt::Key_Return);
    return field->value();
}

// Every text the size formatter writes in a locale, typed into the field,
// reads back as the number it shows; and sizes typed with the locale's
// grouping, or a blank where it groups with a space, read whole.
TEST_F(UnitField, LocalesReadWhatTheFormatterWrites) {
    struct Locale {
        const char* name;
        bool groupsWithSpace;
        QString typedGroups;  // how a user types "1 500,5 MB" there
        QString refused;      // the same with a separator the locale lacks
    };
    const Locale locales[] = {
        {"en_US", false, "1,500.5 MB", "1 500.5 MB"},
        {"de_DE", false, "1.500,5 MB", "1 500,5 MB"},
        {"fr_FR", true, "1 500,5 MB", "1.500.5 MB"},
        {"nb_NO", true, "1 500,5 MB", "1.500.5 MB"},
        {"ru_RU", true, "1 500,5 MB", "1.500.5 MB"},
    };
    const quint64 values[] = {7999, 1048575, 1500000000ull, 1234567890123ull};
    QSignalSpy refused(field, &UnitTextField::valueRefused);
    for (const Locale& l : locales) {
        QLocale::setDefault(QLocale(l.name));
        hvkit::installLocaleSeparators();
        const QVNumberSeparators sep = QVSizeFormatter::separators();
        ASSERT_EQ(sep.thousands != "," && sep.thousands != ".", l.groupsWithSpace) << l.name;
        for (const bool iec : {false, true}) {
            field->setUnitInformation(sizeUnitInformation(iec));
            for (int32_t unit = 1; unit <= 9; unit++) {
                QVSizeFormatter f(1, unit);
                f.setUsesIECUnits(iec);
                const quint64 d = f.scaleFactorForUnit(unit);
                for (const quint64 v : values) {
                    // The number shown, q + frac/100 rounded half up, times the unit.
                    quint64 q = v / d, frac = 0;
                    if (unit >= 2) {
                        frac = static_cast<quint64>((static_cast<unsigned __int128>(v % d) * 100 + d / 2) / d);
                        if (frac == 100) frac = 0, q++;
                    }
                    const quint64 want = q * d + frac * d / 100;
                    const QString text = QString::fromStdString(f.stringForObjectValue(v));
                    field->setValue(1);
                    EXPECT_EQ(typeAndReturn(field, text), want) << l.name << " " << text.toStdString();
                    EXPECT_EQ(field->unit(), unit) << l.name << " " << text.toStdString();
                    EXPECT_EQ(f.getObjectValue(text.toStdString()), want) << l.name << " " << text.toStdString();
                }
            }
        }
        field->setUnitInformation(sizeUnitInformation(false));
        const quint64 want = 1500 * (1ull << 20) + (1ull << 19);
        QStringList typed = {l.typedGroups};
        if (l.groupsWithSpace) {
            // The locale's own separator and the other no-break spaces, as pasted.
            typed << QString(l.typedGroups).replace(' ', sep.thousands.c_str())
                  << QString(l.typedGroups).replace(' ', QChar(0x00A0))
                  << QString(l.typedGroups).replace(' ', QChar(0x202F));
        }
        for (const QString& t : typed) {
            field->setValue(1);
            EXPECT_EQ(typeAndReturn(field, t), want) << l.name << " " << t.toStdString();
            EXPECT_EQ(field->unit(), 3);
        }
        field->setValue(42);
        refused.clear();
        EXPECT_EQ(typeAndReturn(field, l.refused), 42u) << l.name << " " << l.refused.toStdString();
        EXPECT_EQ(refused.count(), 1) << l.name;
    }
    QLocale::setDefault(QLocale::c());
    hvkit::installLocaleSeparators();
}

// A unit name the field's list lacks is read with the size formatter's
// meaning or refused; never as the current unit.
TEST_F(UnitField, UnitNamesAreReadExactlyOrRefused) {
    QSignalSpy committed(field, &UnitTextField::valueCommitted);
    QSignalSpy refused(field, &UnitTextField::valueRefused);
    struct Row {
        bool iec;
        QString text;
        std::optional<quint64> value;  // nothing: refused
        int unit;
    };
    const Row rows[] = {
        {false, "1.5 GiB", G + G / 2, 4},
        {false, "100 GiB", 100 * G, 4},
        {false, "2 G", 2 * G, 4},
        {true, "2 G", 2000000000ull, 8},
        {true, "100 GiB", 100 * G, 4},
        {false, "2 TB10", 2000000000000ull, 9},
        {false, "12 parsecs", std::nullopt, 3},
        {false, "1e3 GB", std::nullopt, 3},
        {false, "2 GB and more", std::nullopt, 3},
    };
    for (const Row& r : rows) {
        field->setUnitInformation(sizeUnitInformation(r.iec));
        field->setUnit(3);
        field->setValue(5);
        committed.clear();
        refused.clear();
        EXPECT_EQ(typeAndReturn(field, r.text), r.value.value_or(5)) << r.text.toStdString();
        EXPECT_EQ(field->unit(), r.unit) << r.text.toStdString();
        EXPECT_EQ(committed.count(), r.value ? 1 : 0) << r.text.toStdString();
        ASSERT_EQ(refused.count(), r.value ? 0 : 1) << r.text.toStdString();
        if (!r.value) {
            EXPECT_EQ(refused[0][0].toString(), "Unrecognised characters at end of string.");
            // The text stays to be mended, and reads as nothing meanwhile.
            EXPECT_EQ(field->text(), r.text);
            EXPECT_TRUE(field->isEditing());
            EXPECT_FALSE(field->currentValue());
            // Leaving the field gives the stored value back.
            other->setFocus();
            EXPECT_EQ(field->text(), "0.00 MB");
            EXPECT_EQ(refused.count(), 2);
        }
    }
    other->setFocus();
}

TEST_F(UnitField, AccessibilityReportsTheDisplayForm) {
    QAccessible::setActive(true);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->role(), QAccessible::EditableText);
    EXPECT_EQ(iface->text(QAccessible::Name), "Partition size:");
    EXPECT_EQ(iface->text(QAccessible::Value), "1,430.51 MB");
    // The label is the field's label, and the field the label's labelled
    // object: each relation as Qt's own widgets give it, never reversed.
    int labels = 0;
    for (const auto& r : iface->relations()) {
        EXPECT_NE(r.second, QAccessible::Labelled) << "the field labels nothing";
        labels += r.first->object() == label && r.second == QAccessible::Label;
    }
    EXPECT_EQ(labels, 1);
    QAccessibleInterface* labelIface = QAccessible::queryAccessibleInterface(label);
    int labelled = 0;
    for (const auto& r : labelIface->relations()) labelled += r.first == iface && r.second == QAccessible::Labelled;
    EXPECT_EQ(labelled, 1);
    QAccessibleTextInterface* text = iface->textInterface();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->characterCount(), 11);
    EXPECT_EQ(text->text(2, 5), "430");
    EXPECT_EQ(text->text(8, 500), " MB");   // clamped, never out of range
    EXPECT_EQ(text->text(-4, 1), "1");
    ASSERT_EQ(iface->childCount(), 1);
    QAccessibleInterface* pill = iface->child(0);
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->role(), QAccessible::ButtonMenu);
    EXPECT_EQ(pill->text(QAccessible::Value), "MB");
    EXPECT_EQ(iface->indexOfChild(pill), 0);
    EXPECT_EQ(pill->parent(), iface);
    const QRect global(field->mapToGlobal(field->popupFrame().toAlignedRect().topLeft()),
                       field->popupFrame().toAlignedRect().size());
    EXPECT_EQ(pill->rect(), global);
    ASSERT_TRUE(pill->actionInterface());
    pill->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(kittest::activeMenu());
    EXPECT_TRUE(pill->state().pressed);
    kittest::activeMenu()->close();
    // While editing the value is the text being edited.
    field->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(iface->text(QAccessible::Value), "1430.51 MB");
    EXPECT_TRUE(pill->state().invisible);
    QAccessible::setActive(false);
}

}  // namespace
