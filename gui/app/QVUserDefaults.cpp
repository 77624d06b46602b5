#include "gui/app/QVUserDefaults.h"

namespace {
QVUserDefaults* gStandard = nullptr;
}

QVUserDefaults::QVUserDefaults(QSettings* settings, QObject* parent) : QObject(parent), settings_(settings) {}

QVUserDefaults* QVUserDefaults::standardUserDefaults() { return gStandard; }

void QVUserDefaults::setStandardUserDefaults(QVUserDefaults* defaults) { gStandard = defaults; }

void QVUserDefaults::registerDefaults(const QVariantMap& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), it.value());
}

QVariant QVUserDefaults::objectForKey(const QString& key) const {
    if (settings_->contains(key)) return settings_->value(key);
    return registered_.value(key);
}

bool QVUserDefaults::boolForKey(const QString& key) const {
    QVariant v = objectForKey(key);
    if (!v.isValid()) return false;
    // An INI store gives back every value as text.
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == "true" || s == "yes") return true;
        bool ok = false;
        const long long n = s.toLongLong(&ok);
        return ok && n != 0;
    }
    return v.toBool();
}

QString QVUserDefaults::stringForKey(const QString& key) const {
    QVariant v = objectForKey(key);
    return v.canConvert<QString>() ? v.toString() : QString();
}

uint32_t QVUserDefaults::uint32ForKey(const QString& key) const {
    QVariant v = objectForKey(key);
    bool ok = false;
    const qulonglong n = v.toString().trimmed().toULongLong(&ok, 0);
    if (ok) return static_cast<uint32_t>(n);
    const long long s = v.toString().trimmed().toLongLong(&ok, 0);
    return ok ? static_cast<uint32_t>(s) : 0;
}

QStringList QVUserDefaults::stringListForKey(const QString& key) const {
    QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QStringList) return v.toStringList();
    if (v.typeId() == QMetaType::QVariantList) return v.toStringList();
    if (v.typeId() == QMetaType::QString && !v.toString().isEmpty()) return {v.toString()};
    return {};
}

void QVUserDefaults::setObject(const QString& key, const QVariant& value) {
    settings_->setValue(key, value);
    emit changed();
}

void QVUserDefaults::removeObjectForKey(const QString& key) {
    if (!settings_->contains(key)) return;
    settings_->remove(key);
    emit changed();
}
