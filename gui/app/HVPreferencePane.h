// One pane of the preferences window: identifier, toolbar label and icon,
// and the view shown while it is selected.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class HVPreferencePane {
public:
    explicit HVPreferencePane(const QString& identifier) : identifier_(identifier) {}
    static std::shared_ptr<HVPreferencePane> preferencePaneWithIdentifier(const QString& identifier) {
        return std::make_shared<HVPreferencePane>(identifier);
    }

    const QString& paneIdentifier() const { return identifier_; }
    const QString& label() const { return label_; }
    void setLabel(const QString& label) { label_ = label; }
    const QIcon& icon() const { return icon_; }
    void setIcon(const QIcon& icon) { icon_ = icon; }
    // The view is owned by whoever made it (the preferences window once shown).
    QWidget* view() const { return view_; }
    void setView(QWidget* view) { view_ = view; }

private:
    QString identifier_;
    QString label_;
    QIcon icon_;
    QPointer<QWidget> view_;
};
