// The user's preferences: one QSettings for the process (organisation
// "Halvorn", application "Quorvane", under the XDG config folder), with the
// registered defaults answering keys the user never set. Every write made
// through it is announced by changed(), the user-defaults-changed
// notification the window and the preferences observe.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>

class QVUserDefaults : public QObject {
    Q_OBJECT
public:
    // settings: the store, not owned; it must outlive this object.
    explicit QVUserDefaults(QSettings* settings, QObject* parent = nullptr);

    // The process's standard defaults (set by the program's start).
    static QVUserDefaults* standardUserDefaults();
    static void setStandardUserDefaults(QVUserDefaults* defaults);

    QSettings* settings() const { return settings_; }

    // Values answered for keys with no stored value; a later registration
    // of a key replaces the earlier one.
    void registerDefaults(const QVariantMap& defaults);
    const QVariantMap& registeredDefaults() const { return registered_; }

    // The stored value, else the registered one, else an invalid value.
    QVariant objectForKey(const QString& key) const;
    bool hasStoredValue(const QString& key) const { return settings_->contains(key); }
    bool boolForKey(const QString& key) const;
    QString stringForKey(const QString& key) const;
    // A number read as unsigned 32 bits (0 when missing or not a number).
    uint32_t uint32ForKey(const QString& key) const;
    QStringList stringListForKey(const QString& key) const;

    void setObject(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool value) { setObject(key, value); }
    void removeObjectForKey(const QString& key);
    void synchronize() { settings_->sync(); }

signals:
    void changed();

private:
    QSettings* settings_;
    QVariantMap registered_;
};
