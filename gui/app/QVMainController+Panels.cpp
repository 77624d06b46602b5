// The four floating panels: showing and hiding them, their menu titles and
// their remembered visibility.
#include <QAction>
#include <QApplication>
#include <QTimer>

#include "base/Localize.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVPanel.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/kit/HVFlashOverlay.h"

namespace {
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }
}  // namespace

// Shows or hides one panel and then runs its update method in either case, so that the menu title
// and the remembered preference follow what is on screen. The update is passed as a member pointer
// because each panel has its own title and preference.
void QVMainController::togglePanel(QVPanel* panel, void (QVMainController::*update)()) {
    if (!panel) return;
    if (panel->isVisible()) {
        panel->hide();
    } else {
        // Ordered to the front without taking the keyboard from the window
        // that has it.
        QWidget* key = QApplication::activeWindow();
        panel->setAttribute(Qt::WA_ShowWithoutActivating);
        panel->show();
        panel->raise();
        // A window system may activate the panel all the same; the window that had the keyboard is
        // then made active again. If no window of the program had it, there is nothing to give
        // back.
        if (key && key != panel && QApplication::activeWindow() != key) key->activateWindow();
    }
    (this->*update)();
}

void QVMainController::toggleInspector() { togglePanel(inspector_, &QVMainController::updateInspectorState); }

void QVMainController::toggleOperationsPanel() {
    togglePanel(pendingOperationsPanel_, &QVMainController::updateOperationsPanelState);
}

void QVMainController::togglePartitionMapPanel() {
    togglePanel(partitionMapPanel_, &QVMainController::updatePartitionMapPanelState);
}

void QVMainController::toggleWarningsPanel() {
    emit showHideWarningsPanelMenuItemTextChanged();
    togglePanel(warningsPanel_, &QVMainController::updateWarningsPanelState);
}

void QVMainController::updatePanelState(QVPanel* panel, QAction* item, const QString& shown, const QString& hidden,
                                        const char* preference) {
    // Quitting leaves the remembered panels as they were.
    if (!panel || terminating_) return;
    const bool visible = panel->isVisible();
    if (item) item->setText(visible ? shown : hidden);
    // Written only when it differs, because this also runs when nothing has changed, as it does
    // from reopenPanels().
    if (defaults_->boolForKey(preference) != visible) defaults_->setBool(preference, visible);
    emit panelStatesChanged();
}

void QVMainController::updateInspectorState() {
    updatePanelState(inspector_, inspectorMenuItem_, L("Hide Inspector"), L("Show Inspector"), "showInspector");
}

void QVMainController::updateOperationsPanelState() {
    updatePanelState(pendingOperationsPanel_, operationsMenuItem_, L("Hide Pending Operations"),
                     L("Show Pending Operations"), "showOperationsPanel");
}

void QVMainController::updatePartitionMapPanelState() {
    updatePanelState(partitionMapPanel_, partitionMapMenuItem_, L("Hide Partition Map"), L("Show Partition Map"),
                     "showPartitionMapPanel");
}

void QVMainController::updateWarningsPanelState() {
    updatePanelState(warningsPanel_, warningsMenuItem_, L("Hide Warnings"), L("Show Warnings"), "showWarningsPanel");
    emit showHideWarningsPanelMenuItemTextChanged();
}

QString QVMainController::showHideWarningsPanelMenuItemText() const {
    return warningsPanel_ && warningsPanel_->isVisible() ? L("Hide Warnings") : L("Show Warnings");
}

void QVMainController::showWarningsPanel() {
    // Unlike the toggle, this does not hide a panel that is already open: it brings it forward,
    // gives it the keyboard and flashes it.
    if (!warningsPanel_) return;
    emit showHideWarningsPanelMenuItemTextChanged();
    warningsPanel_->show();
    warningsPanel_->raise();
    warningsPanel_->activateWindow();
    updateWarningsPanelState();
    HVFlashOverlay* flash = HVFlashOverlay::flashOverlayForWindow(warningsPanel_);
    flash->addFlashBorder();
    flash->flashThenRelease();
}

// The preferences are read before the plain updates at the end, and that order matters: an update
// writes the panel's visibility back, so run first it would store false for a panel not yet shown,
// and that panel would not reopen. A panel already visible is passed over, since its toggle would
// hide it.
void QVMainController::reopenPanels() {
    // Each panel whose preference is on, by its toggle, in this order.
    if (defaults_->boolForKey("showInspector") && !inspector_->isVisible()) toggleInspector();
    if (defaults_->boolForKey("showOperationsPanel") && !pendingOperationsPanel_->isVisible()) toggleOperationsPanel();
    if (defaults_->boolForKey("showWarningsPanel") && !warningsPanel_->isVisible()) toggleWarningsPanel();
    if (defaults_->boolForKey("showPartitionMapPanel") && !partitionMapPanel_->isVisible()) togglePartitionMapPanel();
    // Menu titles of the panels left closed.
    updateInspectorState();
    updateOperationsPanelState();
    updateWarningsPanelState();
    updatePartitionMapPanelState();
}
