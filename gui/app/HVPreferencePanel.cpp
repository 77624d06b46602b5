/*
 * Swaps the views of preference panes in one window and fits the window to each. setUp builds the
 * toolbar and shows the first pane directly; after that setSelectedPrefPane records a choice and
 * either shows its view at once or puts up the empty view and animates the size. While
 * animationTargetView_ is set, a view is waiting to be shown. finishAnimation shows it and clears
 * the pointer, called by whichever comes first: a resize to the exact target or the settle timer.
 */
#include "gui/app/HVPreferencePanel.h"

#include <QAction>
#include <QActionGroup>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QToolBar>
#include <QVariantAnimation>

#include "base/HVException.h"
#include "base/Localize.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/app/QVFrameSaver.h"
#include "gui/app/QVWindowFrames.h"

const QString HVPreferencePanel::kSpaceItem = QStringLiteral("NSToolbarSpaceItem");
const QString HVPreferencePanel::kFlexibleSpaceItem = QStringLiteral("NSToolbarFlexibleSpaceItem");
const QString HVPreferencePanel::kSeparatorItem = QStringLiteral("NSToolbarSeparatorItem");

namespace {
const QString kSelectedPrefPaneKey = QStringLiteral("selectedPrefPane");
}

HVPreferencePanel::HVPreferencePanel(HVPreferencePanelDelegate* delegate, QVUserDefaults* defaults, QWidget* parent)
    : QMainWindow(parent), delegate_(delegate), defaults_(defaults) {
    setObjectName("preferencePanel");
    setWindowTitle(QString::fromStdString(HVLocalized("Preferences")));
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMilliseconds);
    connect(&settle_, &QTimer::timeout, this, &HVPreferencePanel::finishAnimation);
    setUp();
}

HVPreferencePanel::~HVPreferencePanel() = default;

bool HVPreferencePanel::isSpacer(const QString& id) {
    return id == kSpaceItem || id == kFlexibleSpaceItem || id == kSeparatorItem;
}

void HVPreferencePanel::setUp() {
    // 1. The saved place; the size always comes from the pane.
    frameSaver_ = new QVFrameSaver(this, defaults_, QStringLiteral("Preference Panel"));
    // Read before the window gets a size and place of its own; it is applied near the end, and
    // only its corner is used.
    const auto saved = frameSaver_->savedFrame();
    // 2. The toolbar of panes.
    content_ = new QWidget(this);
    content_->setObjectName("preferenceContent");
    setCentralWidget(content_);
    buildToolbar();
    // 3. The pane shown last time.
    const QString remembered = defaults_->stringForKey(kSelectedPrefPaneKey);
    // 5. The empty view.
    emptyView_ = new QWidget(content_);
    emptyView_->setObjectName("emptyView");
    emptyView_->hide();
    // 6. The remembered pane if it is still offered, else the first.
    const QStringList selectable = selectableItemIdentifiers();
    // A remembered pane that is no longer offered gives way to the first one. The stored default
    // is not rewritten here, only by a later choice.
    QString first = selectable.contains(remembered) ? remembered : (selectable.isEmpty() ? QString() : selectable.first());
    // 7. Sized to the pane, without animation.
    auto it = panes_.find(first);
    QWidget* view = it == panes_.end() ? nullptr : it->second->view();
    if (view) {
        resize(frameSizeForView(view));
        showView(view);
        // Set before markSelected below: checking the item emits toggled, which calls
        // setSelectedPrefPane, and that returns at once because the pane is already the selected
        // one.
        selected_ = first;
    } else {
        showView(emptyView_);
    }
    // 8.
    markSelected(selected_);
    if (saved) {
        move(saved->topLeft());
    } else if (QScreen* s = QGuiApplication::primaryScreen()) {
        const QRect a = s->availableGeometry();
        // Centred across, with a third of the spare height above: a window of 600 by 480 on 1920
        // by 1080 free pixels goes to (660, 200).
        move(a.left() + (a.width() - width()) / 2, a.top() + (a.height() - height()) / 3);
    }
    // Turned on last, so that the sizing and moving above do not count as changes by the user.
    frameSaver_->setAutosave(true);
}

void HVPreferencePanel::buildToolbar() {
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName("prefPaneToolbar");
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_->toggleViewAction()->setVisible(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(32, 32));
    addToolBar(Qt::TopToolBarArea, toolbar_);
    group_ = new QActionGroup(this);
    group_->setExclusive(true);
    for (const QString& id : delegate_->preferencePaneIdentifiers()) {
        // Items are keyed by identifier, so a repeated one is dropped, a second space or separator
        // included.
        if (items_.count(id)) continue;
        if (id == kSeparatorItem) {
            items_[id] = toolbar_->addSeparator();
            continue;
        }
        if (id == kSpaceItem || id == kFlexibleSpaceItem) {
            auto* spacer = new QWidget(toolbar_);
            if (id == kSpaceItem)
                spacer->setFixedWidth(16);
            else
                spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            items_[id] = toolbar_->addWidget(spacer);
            continue;
        }
        auto pane = delegate_->preferencePaneForIdentifier(id);
        // A pane the delegate cannot supply gets no item and is not selectable.
        if (!pane) continue;
        QAction* item = toolbar_->addAction(pane->icon(), pane->label());
        item->setObjectName(id);
        item->setData(id);
        item->setCheckable(true);
        group_->addAction(item);
        // A click emits toggled and then triggered, so the choice arrives twice; the second call
        // finds the pane selected and does nothing.
        connect(item, &QAction::triggered, this, [this, id] { setSelectedPrefPane(id); });
        // A screen reader toggles the item rather than pressing it.
        connect(item, &QAction::toggled, this, [this, id](bool on) {
            if (on) setSelectedPrefPane(id);
        });
        items_[id] = item;
        panes_[id] = pane;
        if (QWidget* v = pane->view()) {
            // The view's own size decides the window's size, so a view that was never resized
            // takes its size hint first.
            if (!v->testAttribute(Qt::WA_Resized)) v->resize(v->sizeHint());
            v->setParent(content_);
            v->hide();
        }
    }
}

QAction* HVPreferencePanel::toolbarItem(const QString& identifier) const {
    auto it = items_.find(identifier);
    return it == items_.end() ? nullptr : it->second;
}

QStringList HVPreferencePanel::selectableItemIdentifiers() const {
    QStringList out;
    for (const QString& id : delegate_->preferencePaneIdentifiers())
        if (!isSpacer(id) && panes_.count(id) && !out.contains(id)) out << id;
    return out;
}

void HVPreferencePanel::orderFrontPreferencePanel() {
    show();
    raise();
    activateWindow();
}

// Adds the toolbar's height to the view's: 500 by 300 under a bar of 56 gives 500 by 356. In a
// window not yet shown the toolbar counts as invisible too, so its height is added there as well;
// it is left out only when the window is visible and the toolbar is not.
QSize HVPreferencePanel::frameSizeForView(QWidget* view) const {
    const int bar = toolbar_->isVisible() || !isVisible() ? toolbar_->sizeHint().height() : 0;
    return QSize(view->width(), view->height() + bar);
}

void HVPreferencePanel::markSelected(const QString& identifier) {
    // Separators and spaces are not checkable and are passed over. An empty identifier matches no
    // pane, which unchecks them all.
    for (auto& [id, item] : items_)
        if (item->isCheckable()) item->setChecked(id == identifier);
}

void HVPreferencePanel::showView(QWidget* view) {
    // shown_ is null before the first view and after a shown view was deleted.
    if (shown_ && shown_ != view) shown_->hide();
    // The empty view fills the content area, whereas a pane's view keeps its own size and is only
    // moved to the corner.
    if (view == emptyView_) emptyView_->setGeometry(content_->rect());
    view->move(0, 0);
    view->show();
    shown_ = view;
}

void HVPreferencePanel::setSelectedPrefPane(const QString& identifier) {
    auto it = panes_.find(identifier);
    QWidget* view = it == panes_.end() ? nullptr : it->second->view();
    // Clearing the choice also drops a pending view; otherwise the settle timer or a resize could
    // still bring it up.
    if (identifier.isEmpty()) {
        if (animation_) animation_->stop();
        settle_.stop();
        animationTargetView_ = nullptr;
        showView(emptyView_);
        selected_.clear();
        defaults_->removeObjectForKey(kSelectedPrefPaneKey);
        markSelected(QString());
        return;
    }
    if (identifier == selected_) return;
    // Checked before anything changes, so a pane without a view leaves the selection and the
    // stored default as they were.
    if (!view) hv_assertion_failed("No preference view", __func__, "gui/HVPreferencePanel", __LINE__);
    // Recorded before the view is shown: during the animation selectedPrefPane() already names the
    // new pane. It also has to precede markSelected, whose toggled signal comes back into this
    // method.
    selected_ = identifier;
    defaults_->setObject(kSelectedPrefPaneKey, identifier);
    markSelected(identifier);
    const QSize target = frameSizeForView(view);
    // With the size already right there would be no resize to wait for. This can also happen in
    // the middle of an earlier animation, which is therefore stopped.
    if (target == size()) {
        if (animation_) animation_->stop();
        settle_.stop();
        animationTargetView_ = nullptr;
        showView(view);
        return;
    }
    animationTargetView_ = view;
    animationTargetSize_ = target;
    showView(emptyView_);
    if (!animation_) {
        animation_ = new QVariantAnimation(this);
        animation_->setDuration(kAnimationMilliseconds);
        animation_->setEasingCurve(QEasingCurve::InOutQuad);
        // Setting the values of a stopped animation also reports a value.
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            // Going from 500 to 700 wide in 200 ms, the curve is halfway after 100 ms and the
            // window is 600 wide.
            if (animation_->state() == QAbstractAnimation::Running && animationTargetView_) resize(v.toSize());
        });
        connect(animation_, &QVariantAnimation::finished, this, [this] {
            // stop() also says finished: only a run that reached its end counts.
            if (!animationTargetView_ || animation_->currentTime() < animation_->duration()) return;
            // If this resize brings the exact size, windowDidResize may have shown the view and
            // cleared the target already, hence the second test before the timer starts.
            resize(animationTargetSize_);
            // A window manager may keep the window from the exact size.
            if (animationTargetView_) settle_.start();
        });
    }
    animation_->stop();
    settle_.stop();
    // Starts from the size of the moment, so a new choice during an animation goes on from there
    // without a jump.
    animation_->setStartValue(size());
    animation_->setEndValue(target);
    animation_->start();
}

void HVPreferencePanel::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The empty view is in no layout and has to follow the window by hand.
    if (shown_ == emptyView_) emptyView_->setGeometry(content_->rect());
    windowDidResize();
}

void HVPreferencePanel::windowDidResize() {
    if (animationTargetView_ && size() == animationTargetSize_) finishAnimation();
}

void HVPreferencePanel::finishAnimation() {
    settle_.stop();
    if (!animationTargetView_) return;
    QWidget* view = animationTargetView_;
    // Cleared before the view is shown, so that a further call, from a resize or the timer, finds
    // nothing to do.
    animationTargetView_ = nullptr;
    showView(view);
}
