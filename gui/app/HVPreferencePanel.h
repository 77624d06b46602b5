// The preferences window: a toolbar of panes across the top, one pane's view
// below it. Choosing a pane swaps the view and resizes the window with an
// animation that keeps the window's top edge; the empty view shows until the
// window has reached the pane's size (or, where the window manager does not
// let it reach that size, until a moment after the animation). The last pane
// shown is remembered in the user default "selectedPrefPane". The window
// knows nothing of the panes: its delegate lists them and makes them.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTimer>

#include <map>
#include <memory>

#include "gui/app/HVPreferencePane.h"

class QAction;
class QActionGroup;
class QToolBar;
class QVariantAnimation;
class QVFrameSaver;
class QVUserDefaults;

class HVPreferencePanelDelegate {
public:
    virtual ~HVPreferencePanelDelegate() = default;
    // Pane identifiers in toolbar order; the standard space, flexible-space
    // and separator identifiers may be among them.
    virtual QStringList preferencePaneIdentifiers() = 0;
    virtual std::shared_ptr<HVPreferencePane> preferencePaneForIdentifier(const QString& identifier) = 0;
};

class HVPreferencePanel : public QMainWindow {
    Q_OBJECT
public:
    static const QString kSpaceItem;          // "NSToolbarSpaceItem"
    static const QString kFlexibleSpaceItem;  // "NSToolbarFlexibleSpaceItem"
    static const QString kSeparatorItem;      // "NSToolbarSeparatorItem"
    static constexpr int kAnimationMilliseconds = 200;
    // After the animation, the longest wait for the exact target size.
    static constexpr int kSettleMilliseconds = 500;

    HVPreferencePanel(HVPreferencePanelDelegate* delegate, QVUserDefaults* defaults, QWidget* parent = nullptr);
    ~HVPreferencePanel() override;

    void orderFrontPreferencePanel();

    QString selectedPrefPane() const { return selected_; }
    // Shows the pane (an empty identifier shows the empty view and forgets
    // the choice). Throws "No preference view" for a pane without a view.
    void setSelectedPrefPane(const QString& identifier);
    void takeSelectedPrefPaneFrom(const QString& identifier) { setSelectedPrefPane(identifier); }

    QToolBar* toolbar() const { return toolbar_; }
    QWidget* emptyView() const { return emptyView_; }
    // The view shown now (the empty view during an animation).
    QWidget* contentView() const { return shown_; }
    bool isAnimating() const { return !animationTargetView_.isNull(); }
    QSize animationTargetSize() const { return animationTargetSize_; }
    // The toolbar's item of an identifier (spaces and separators included),
    // or null.
    QAction* toolbarItem(const QString& identifier) const;
    QStringList selectableItemIdentifiers() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setUp();
    void buildToolbar();
    void showView(QWidget* view);
    QSize frameSizeForView(QWidget* view) const;
    void windowDidResize();
    void finishAnimation();
    void markSelected(const QString& identifier);
    static bool isSpacer(const QString& identifier);

    HVPreferencePanelDelegate* delegate_;
    QVUserDefaults* defaults_;
    QToolBar* toolbar_ = nullptr;
    QActionGroup* group_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* emptyView_ = nullptr;
    QPointer<QWidget> shown_;
    QString selected_;
    std::map<QString, std::shared_ptr<HVPreferencePane>> panes_;
    std::map<QString, QAction*> items_;
    QPointer<QWidget> animationTargetView_;
    QSize animationTargetSize_;
    QVariantAnimation* animation_ = nullptr;
    QTimer settle_;
    QVFrameSaver* frameSaver_ = nullptr;
};
