/*
 * Describes the pie chart and its key to screen readers as two lists, whose children are wedges
 * and key rows that are not widgets themselves. Qt calls the factory for a widget and gets a list
 * interface, which makes its child items on demand through itemFor() and keeps their IDs in one
 * table shared by both widgets. Items hold just a widget and a place, and look up their content at
 * each call. Since the table is keyed by widget address, forget() has to run for a widget before
 * that address can be used again.
 */
#include "gui/app/QVPieChartAccessible.h"

#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>
#include <map>
#include <utility>
#include <vector>

#include "base/Localize.h"
#include "gui/app/QVPartitionPieChartView.h"
#include "gui/app/QVPieChartKeyView.h"
#include "gui/kit/PieGeometry.h"
#include "gui/kit/SizeText.h"

namespace {

namespace geo = QVPieChartGeometry;

QString localized(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// A missing name and an empty one both read as "untitled".
QString entryName(const QVPartitionPieChartViewObject& e) {
    return e.name() && !e.name()->empty() ? QString::fromStdString(*e.name()) : localized("untitled");
}

QRect toGlobal(const QWidget* w, const QRectF& r) {
    const QRect a = r.toAlignedRect();
    return {w->mapToGlobal(a.topLeft()), a.size()};
}

// What an item of the chart stands for: an entry, or the free space.
struct PieItem {
    // When this is set, entry is a mere filler 0 and must not be used as an index.
    bool free;
    uint32_t entry;
};

// Lists the visible entries in the view's order, then the free space if it has a wedge. An item's
// place is therefore not its entry index: with entries 0, 1 and 2 of which 1 is hidden, place 1 is
// entry 2 and place 2 is the free space.
std::vector<PieItem> pieItems(QVPartitionPieChartView* view) {
    std::vector<PieItem> items;
    const auto& entries = view->partitions();
    for (size_t i = 0; i < entries.size(); i++)
        if (view->isVisibleEntry(entries[i])) items.push_back({false, static_cast<uint32_t>(i)});
    if (view->geometry().wedges.hasFree()) items.push_back({true, 0});
    return items;
}

// An item of either list, by its place; it reads its widget afresh at
// every call, so it stays right across reloads and is invalid once its
// place is gone.
class Item : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    Item(QWidget* owner, int index) : owner_(owner), index_(index) {}

    // The owner is tested first because count() reads from the widget. The index needs no lower
    // bound, since items are made with places of 0 or more.
    bool isValid() const override { return owner_ && index_ < count(); }
    // An item has no QObject of its own, which is why it is registered with Qt by ID and reaches
    // its parent through the owner.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return owner_ && owner_->window() ? owner_->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(owner_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    // Qt asks here before it uses the action methods; without this answer an item could not be
    // pressed by assistive tools.
    void* interface_cast(QAccessible::InterfaceType t) override {
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    QString localizedActionDescription(const QString& name) const override {
        return name == pressAction() ? localized("select the partition") : QString();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

protected:
    virtual int count() const = 0;
    // Becomes null when the widget is destroyed, so an item that outlives its widget turns invalid
    // instead of reading freed memory.
    QPointer<QWidget> owner_;
    int index_;
};

class WedgeItem : public Item {
public:
    using Item::Item;
    QVPartitionPieChartView* view() const { return static_cast<QVPartitionPieChartView*>(owner_.data()); }
    // Empty once the widget or the place is gone; the other methods start from this and give an
    // empty answer in that case.
    std::optional<PieItem> item() const {
        if (!owner_) return std::nullopt;
        const auto items = pieItems(view());
        return index_ < static_cast<int>(items.size()) ? std::optional(items[static_cast<size_t>(index_)]) : std::nullopt;
    }

    QString text(QAccessible::Text t) const override {
        const auto it = item();
        if (!it) return {};
        const QVSizeFormatter& f = view()->sizeFormatter();
        // The free size comes from the data source, not from adding up entries, and counts as 0
        // when the view has none.
        const uint64_t free = view()->dataSource() ? view()->dataSource()->freeSpaceForPieChartView(view()) : 0;
        if (it->free) {
            if (t == QAccessible::Name) return localized("Free: ") + hvkit::sizeText(f, free);
            return t == QAccessible::Description ? localized("free space") : QString();
        }
        const auto& e = view()->partitions()[it->entry];
        if (t == QAccessible::Name) return entryName(e) + QLatin1Char(' ') + hvkit::sizeText(f, e.size());
        return t == QAccessible::Description ? QString::fromStdString(e.type()) : QString();
    }
    QRect rect() const override {
        const auto it = item();
        if (!it) return {};
        const auto g = view()->geometry();
        // The geometry's angles are in degrees while the wedge takes fractions of a turn: 90 to
        // 180 becomes 0.25 to 0.5.
        if (it->free)
            return toGlobal(view(), piegeom::wedge(g.wedges.freeStart / 360, g.wedges.freeEnd / 360, g.frame.centre,
                                                   g.frame.radius)
                                        .boundingRect());
        const geo::Wedge& w = g.wedges.entries[it->entry];
        // The selected wedge is drawn about a shifted centre, so its rectangle has to follow. The
        // comparison uses the entry index, not the item's place.
        const QPointF c = static_cast<int>(it->entry) == g.selected ? g.slidCentre : g.frame.centre;
        return toGlobal(view(), piegeom::wedge(w.start / 360, w.end / 360, c, g.frame.radius).boundingRect());
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        const auto it = item();
        // The index is compared only while a partition ID of 0 or more is selected. The free space
        // is never reported as selected.
        s.selected = it && !it->free && view()->selectedPartition() >= 0 &&
                     view()->selectedPartitionIndex() == it->entry;
        return s;
    }
    void doAction(const QString& name) override {
        const auto it = item();
        if (!it || name != pressAction()) return;
        // Selection goes by partition ID, not by index. Pressing the free space passes -1, which
        // state() reads as no selection.
        view()->setSelectedPartition(it->free ? -1 : view()->partitions()[it->entry].partitionID());
    }

protected:
    int count() const override { return static_cast<int>(pieItems(view()).size()); }
};

class RowItem : public Item {
public:
    using Item::Item;
    QVPieChartKeyView* key() const { return static_cast<QVPieChartKeyView*>(owner_.data()); }
    std::optional<QVPieChartKeyView::Row> row() const {
        if (!owner_) return std::nullopt;
        auto rows = key()->rows();
        return index_ < static_cast<int>(rows.size()) ? std::optional(rows[static_cast<size_t>(index_)]) : std::nullopt;
    }

    QString text(QAccessible::Text t) const override {
        const auto r = row();
        if (!r || t != QAccessible::Name) return {};
        // Joins the lines of a row so that it reads as one phrase: "Data", a line break and "20
        // GB" become "Data, 20 GB".
        return r->text.plainText().replace(QLatin1Char('\n'), QLatin1String(", "));
    }
    QRect rect() const override {
        const auto r = row();
        return r ? toGlobal(key(), r->hitArea()) : QRect();
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        s.focusable = true;
        // The owner is checked first; a missing one leaves selected false, and that in turn keeps
        // the next line from touching the widget.
        s.selected = owner_ && key()->selectedRow() == index_;
        s.focused = s.selected && key()->hasFocus();
        return s;
    }
    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    // The key does not select by itself: the row's partition ID goes to the pie chart, and without
    // a chart nothing happens. The focus action also selects, because state() calls a row focused
    // only when it is selected and the key has the focus.
    void doAction(const QString& name) override {
        const auto r = row();
        if (!r || !key()->pieChart()) return;
        if (name == setFocusAction()) key()->setFocus(Qt::OtherFocusReason);
        if (name == pressAction() || name == setFocusAction()) key()->pieChart()->setSelectedPartition(r->partitionID);
    }

protected:
    int count() const override { return static_cast<int>(key()->rows().size()); }
};

// The items made so far, by widget and place.
std::map<std::pair<const QWidget*, int>, QAccessible::Id>& items() {
    static std::map<std::pair<const QWidget*, int>, QAccessible::Id> made;
    return made;
}

// Returns the same interface for the same widget and place, so a screen reader meets a stable
// object. Registering hands the new item to Qt, which keeps it until forget() deletes it by ID.
// The table's key leaves out T, so a widget must stay with one item class.
template <class T>
QAccessibleInterface* itemFor(QWidget* owner, int index) {
    auto& made = items();
    const auto key = std::make_pair(static_cast<const QWidget*>(owner), index);
    if (auto it = made.find(key); it != made.end()) return QAccessible::accessibleInterface(it->second);
    auto* item = new T(owner, index);
    made[key] = QAccessible::registerAccessibleInterface(item);
    return item;
}

// Searches the table instead of casting the child, so an interface of some other kind simply
// yields -1.
int indexOf(const QWidget* owner, const QAccessibleInterface* child) {
    for (const auto& [key, id] : items())
        if (key.first == owner && QAccessible::accessibleInterface(id) == child) return key.second;
    return -1;
}

class PieAccessible : public QAccessibleWidget {
public:
    explicit PieAccessible(QVPartitionPieChartView* v) : QAccessibleWidget(v, QAccessible::List) {}
    QVPartitionPieChartView* view() const { return static_cast<QVPartitionPieChartView*>(widget()); }
    QString text(QAccessible::Text t) const override {
        // Steps in only when the widget was given no accessible name of its own.
        if (t == QAccessible::Name && view()->accessibleName().isEmpty()) return localized("Partition pie chart");
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return static_cast<int>(pieItems(view()).size()); }
    QAccessibleInterface* child(int i) const override {
        return i >= 0 && i < childCount() ? itemFor<WedgeItem>(view(), i) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        const int i = indexOf(view(), c);
        // An item made when the list was longer stays in the table; its place is now past the end,
        // so it no longer counts as a child.
        return i < childCount() ? i : -1;
    }
    // Tests the global rectangles that the items themselves report; the first match in list order
    // wins.
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint global(x, y);
        for (int i = 0; i < childCount(); i++)
            if (QAccessibleInterface* c = child(i); c && c->rect().contains(global)) return c;
        return nullptr;
    }
};

class KeyAccessible : public QAccessibleWidget {
public:
    explicit KeyAccessible(QVPieChartKeyView* k) : QAccessibleWidget(k, QAccessible::List) {}
    QVPieChartKeyView* key() const { return static_cast<QVPieChartKeyView*>(widget()); }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && key()->accessibleName().isEmpty()) return localized("Pie chart key");
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // The selected row holds the focus when there is one.
        s.focused = key()->hasFocus() && key()->selectedRow() < 0;
        return s;
    }
    int childCount() const override { return static_cast<int>(key()->rows().size()); }
    QAccessibleInterface* child(int i) const override {
        return i >= 0 && i < childCount() ? itemFor<RowItem>(key(), i) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        const int i = indexOf(key(), c);
        return i < childCount() ? i : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // The point is brought into the key's coordinates once and tested against the unrounded
        // hit areas.
        const QPointF p = key()->mapFromGlobal(QPointF(x, y));
        const auto rows = key()->rows();
        for (size_t i = 0; i < rows.size(); i++)
            if (rows[i].hitArea().contains(p)) return child(static_cast<int>(i));
        return nullptr;
    }
    // Counterpart of state(): when a row is selected and the key has the focus, that row is named
    // as the holder; otherwise there is none and the list itself counts as focused.
    QAccessibleInterface* focusChild() const override {
        const int row = key()->hasFocus() ? key()->selectedRow() : -1;
        return row >= 0 ? child(row) : nullptr;
    }
};

// Qt tries an object's class name and then those of its base classes, so subclasses of the two
// views are served too. A null answer leaves the object to other factories.
QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (className == QLatin1String("QVPartitionPieChartView"))
        return new PieAccessible(static_cast<QVPartitionPieChartView*>(object));
    if (className == QLatin1String("QVPieChartKeyView")) return new KeyAccessible(static_cast<QVPieChartKeyView*>(object));
    return nullptr;
}

}  // namespace

namespace QVPieChartAccessible {

void install() {
    // The initialiser of a static local runs once, so further calls of install() add nothing.
    static const bool once = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)once;
}

void forget(QWidget* widget) {
    auto& made = items();
    for (auto it = made.begin(); it != made.end();) {
        if (it->first.first == widget) {
            QAccessible::deleteAccessibleInterface(it->second);
            // erase() returns the next position, so the loop advances by itself only when it keeps
            // an entry.
            it = made.erase(it);
        } else {
            ++it;
        }
    }
}

// Tells assistive tools that the selection changed. For the pie it reports the chart and then
// calls itself for the attached key, so one call covers both; a widget of any other class is
// ignored.
void selectionChanged(QWidget* widget) {
    if (!QAccessible::isActive()) return;
    if (auto* pie = qobject_cast<QVPartitionPieChartView*>(widget)) {
        QAccessibleEvent e(pie, QAccessible::SelectionWithin);
        QAccessible::updateAccessibility(&e);
        if (pie->keyView()) selectionChanged(pie->keyView());
        return;
    }
    auto* key = qobject_cast<QVPieChartKeyView*>(widget);
    if (!key) return;
    QAccessibleEvent within(key, QAccessible::SelectionWithin);
    QAccessible::updateAccessibility(&within);
    // Without the keyboard focus, only the change of selection is reported; a focus event would
    // pull the reader away from the widget in use.
    if (!key->hasFocus()) return;
    const int row = key->selectedRow();
    // With no row selected, the list itself takes the focus, in line with its state().
    if (row < 0) {
        QAccessibleEvent f(key, QAccessible::Focus);
        QAccessible::updateAccessibility(&f);
        return;
    }
    // Goes through itemFor(), so the event names the same object that child() returns, even if no
    // one has asked for that row yet.
    QAccessibleEvent f(itemFor<RowItem>(key, row), QAccessible::Focus);
    QAccessible::updateAccessibility(&f);
}

}  // namespace QVPieChartAccessible
