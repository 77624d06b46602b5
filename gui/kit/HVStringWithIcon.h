// A string and an icon travelling together, such as a process's name and
// its application icon. Two values are equal when their strings are.
#pragma once

#include <QIcon>
#include <QMetaType>
#include <QString>

class HVStringWithIcon {
public:
    HVStringWithIcon() = default;
    HVStringWithIcon(const QString& string, const QIcon& icon) : string_(string), icon_(icon) {}

    const QString& string() const { return string_; }
    void setString(const QString& s) { string_ = s; }
    const QIcon& icon() const { return icon_; }
    void setIcon(const QIcon& i) { icon_ = i; }

    bool isEqualToString(const QString& s) const { return string_ == s; }
    bool operator==(const HVStringWithIcon& o) const { return string_ == o.string_; }

    // Registers the type and its conversion to QString (its string), so a
    // QVariant of it reads as text; the icon delegate calls it.
    static void registerMetaType();

private:
    QString string_;
    QIcon icon_;
};

Q_DECLARE_METATYPE(HVStringWithIcon)
