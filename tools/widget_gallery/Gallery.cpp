/*
 * Builds a window of sample widgets and can put them into fixed states for pictures. The
 * constructor calls one function per section; each returns a group box of finished samples, and
 * the boxes go into two columns inside a scroll area. Some builders also leave pointers in
 * members, which settle() later uses to send mouse events, step fades and flashes, and move the
 * keyboard focus. So the constructor must run first, and settle() after it, with the window on
 * screen for its focus steps. geometryReport() finds samples by object name, so those names must
 * match the ones the builders set.
 */
#include "Gallery.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

#include "GalleryPartitionPie.h"
#include "GalleryPie.h"
#include "GalleryPieces.h"
#include "base/QVSizeFormatter.h"
#include "gui/app/QVPartitionPieChartView.h"
#include "gui/app/QVPieChartKeyBoxLayoutView.h"
#include "gui/app/QVPieChartKeyView.h"
#include "gui/kit/HVBezelView.h"
#include "gui/kit/HVColorCell.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/HVSmoothSplitView.h"
#include "gui/kit/HVSplitTitle.h"
#include "gui/kit/HVStatusBar.h"
#include "gui/kit/HVStatusBarButton.h"
#include "gui/kit/HVStatusBarPopUpButton.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "gui/kit/HVStatusField.h"
#include "gui/kit/HVTableView.h"
#include "gui/kit/HVThinSplitView.h"
#include "gui/kit/HVFadeView.h"
#include "gui/kit/HVFlashOverlay.h"
#include "gui/kit/HVIconTextDelegate.h"
#include "gui/kit/HVStringWithIcon.h"
#include "gui/kit/HVVCTextDelegate.h"
#include "gui/kit/QVMaxLengthFormatter.h"
#include "gui/kit/RolloverPopupButton.h"
#include "gui/kit/SizeText.h"
#include "gui/kit/UnitTextAccessibleModel.h"
#include "gui/kit/UnitTextDelegate.h"
#include "gui/kit/UnitTextField.h"
#include "gui/kit/WindowNoMiniaturize.h"

namespace {

// PlainText keeps a caption that contains markup characters from being read as rich text. The
// palette is copied, changed and set back because palette() returns a const reference.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor(90, 90, 90));
    l->setPalette(p);
    return l;
}

// A caption that names `w` for assistive clients: as its buddy, and as its
// name where Qt does not read buddies (tables, split views).
QLabel* buddyCaption(const QString& text, QWidget* w, QWidget* parent) {
    QLabel* l = caption(text, parent);
    l->setBuddy(w);
    w->setAccessibleName(text);
    return l;
}

QGroupBox* section(const QString& title, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    return box;
}

UnitTextField* sizeField(quint64 value, int unit, QWidget* parent) {
    auto* f = new UnitTextField(parent);
    f->setUnitInformation(sizeUnitInformation(false));
    f->setUnit(1);
    f->setValue(value);
    f->setUnit(unit);
    f->setMinimumWidth(220);
    QObject::connect(f, &UnitTextField::unitChanged, [](UnitTextField* field) {
        std::printf("unitChanged %d %s\n", field->unit(), field->valueWithUnit().toUtf8().constData());
        // Flushed at once, because stdout is block-buffered when it goes to a pipe and a program
        // reading it would otherwise get the line late.
        std::fflush(stdout);
    });
    QObject::connect(f, &UnitTextField::valueCommitted, [](quint64 v) {
        std::printf("valueCommitted %llu\n", static_cast<unsigned long long>(v));
        std::fflush(stdout);
    });
    return f;
}

QIcon swatchIcon(const QColor& c) {
    QPixmap pm(16, 16);
    // A new pixmap has undefined contents, so it must be cleared before the rounded corners are
    // drawn over it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(c);
    p.setPen(c.darker(150));
    // The half-pixel offset lines the one-pixel pen up with whole pixels: the path runs from 1.5
    // to 14.5, so the stroke covers 1 to 15 and leaves a clear pixel on each side of the 16.
    p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 3, 3);
    return QIcon(pm);
}

// Makes `w` believe the pointer is at `at`, given in its own coordinates, without moving the real
// pointer. No button is held, so it counts as hovering and not dragging. sendEvent delivers before
// it returns and does not take ownership, which is why the event can live on the stack.
void sendMove(QWidget* w, QPoint at) {
    QMouseEvent move(QEvent::MouseMove, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(w, &move);
}

}  // namespace

// Builds every section, then sizes the window. The section functions run while the lists below are
// being filled, so the members settle() needs are set by the time the constructor ends.
Gallery::Gallery(QWidget* parent) : QWidget(parent) {
    setWindowTitle("Widget Gallery");
    // Two columns in a scrolling area: the window fits a 1280 × 800 screen.
    content_ = new QWidget;
    auto* columns = new QHBoxLayout(content_);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    for (QWidget* w : {sizeFormatterSection(), pillSection(), effectSection(), tableSection(),
                       partitionPieSection()}) left->addWidget(w);
    for (QWidget* w : {unitFieldSection(), cellSection(), pieSection(), barSection()}) right->addWidget(w);
    left->addStretch(1);
    right->addStretch(1);
    // The section boxes were created as children of the gallery. Adding the column layouts to one
    // already installed on content_ moves the boxes under content_, which geometryReport() relies
    // on when it searches there.
    columns->addLayout(left);
    columns->addLayout(right);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("galleryScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the contents widen with the window. Below their minimum size the scroll bars take over.
    scroll->setWidgetResizable(true);
    // The scroll area takes ownership of content_, which was created without a parent.
    scroll->setWidget(content_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Room for the vertical scroll bar is added to the contents' width, so that the bar does not
    // itself force a horizontal one. The result is capped, and wider contents scroll; the height
    // is fixed at its limit and does not depend on the contents.
    resize(std::min(content_->sizeHint().width() + bar + 2, kLargestWidth), kLargestHeight);
    hvkit::removeMinimizeButton(this);
}

// Shows each value in both of the formatter's forms, side by side. The rows sit around limits:
// 7999 beside 8000, 1048575 as one less than 2^20, and the largest 64-bit value. The same 8000 is
// repeated with the base 10 and IEC switches, so their effect can be compared.
QWidget* Gallery::sizeFormatterSection() {
    auto* box = section("Size formatter", this);
    auto* g = new QGridLayout(box);
    struct Row {
        const char* what;
        quint64 value;
        uint32_t blockSize;
        int unit;
        bool iec, base10;
    };
    const Row rows[] = {
        {"7,999 bytes", 7999, 1, -1, false, false},
        {"8,000 bytes", 8000, 1, -1, false, false},
        {"8,000 bytes, base 10", 8000, 1, -1, false, true},
        {"8,000 bytes, IEC, base 10", 8000, 1, -1, true, true},
        {"1,048,575 bytes", 1048575, 1, -1, false, false},
        {"2^30 bytes, IEC", 1073741824ull, 1, -1, true, false},
        {"3 blocks of 512", 3, 512, 0, false, false},
        {"2^64 - 1 bytes", UINT64_MAX, 1, -1, false, false},
    };
    int r = 0;
    for (const Row& row : rows) {
        // A fresh formatter per row, so that no setting carries over from the row before.
        QVSizeFormatter f(row.blockSize, row.unit);
        f.setUsesIECUnits(row.iec);
        f.setUsesBase10Units(row.base10);
        g->addWidget(caption(row.what, box), r, 0);
        g->addWidget(new AttributedLabel(hvkit::sizeAttributedText(f, row.value, QTextCharFormat()), box), r, 1);
        QLabel* editing = caption(hvkit::sizeEditingText(f, row.value), box);
        g->addWidget(editing, r, 2);
        r++;
    }
    // After the eight rows r is 8, so these captions stand under the columns they describe, and
    // the empty row 9 takes the spare height.
    g->addWidget(caption("display form (small index)", box), r, 1);
    g->addWidget(caption("editing form", box), r, 2);
    g->setRowStretch(r + 1, 1);
    return box;
}

// Shows the unit field in its different states. Two of the fields look ordinary when built and are
// kept in members: settle() moves the mouse over the pill of one and gives the other the keyboard.
QWidget* Gallery::unitFieldSection() {
    auto* box = section("Unit text field", this);
    auto* g = new QGridLayout(box);
    int r = 0;
    // Each caption names its field for assistive clients.
    auto add = [&](const QString& what, QWidget* w) {
        QLabel* c = caption(what, box);
        auto* field = qobject_cast<UnitTextField*>(w);
        // A field that already has a title label keeps it, as the first one does with "Partition
        // size:". Other unit fields take the caption as their title, and widgets of another type,
        // such as the menu picture, get it as a buddy.
        if (field && !field->accessibilityTitleLabel()) field->setAccessibilityTitleLabel(c);
        else if (!field) c->setBuddy(w);
        g->addWidget(c, r, 0);
        g->addWidget(w, r, 1);
        r++;
    };
    auto* label = new QLabel("Partition size:", box);
    UnitTextField* normal = sizeField(1500000000ull, 3, box);
    normal->setObjectName("partitionSize");
    normal->setAccessibilityTitleLabel(label);
    // The label takes row 0 alone. `add` shares r by reference, so the field itself follows in row
    // 1.
    g->addWidget(label, r++, 0);
    add("normal", normal);
    hoveredField_ = sizeField(1500000000ull, 8, box);
    add("pill hovered", hoveredField_);
    editingField_ = sizeField(1500000000ull, 4, box);
    add("editing (focused)", editingField_);
    add("exactly one unit", sizeField(1, 1, box));
    // 3 * 512 = 1536 bytes, shown in unit 0 with a rounding multiple of 512, which makes three
    // whole blocks.
    UnitTextField* blocks = sizeField(3 * 512, 0, box);
    blocks->setRoundingMultiple(512);
    add("blocks", blocks);
    // Gets its unit information but no value, so the placeholder has room to show.
    auto* empty = new UnitTextField(box);
    empty->setUnitInformation(sizeUnitInformation(false));
    empty->setPlaceholderText("empty: no pill");
    add("empty", empty);

    // The unit menu as it opens, drawn in place.
    normal->unitMenu()->ensurePolished();
    // The menu has not been opened, so it has to be given its size here before grab() can draw it
    // whole. The result is a still picture and does not follow later changes to the menu.
    normal->unitMenu()->adjustSize();
    auto* menuPicture = new QLabel(box);
    menuPicture->setPixmap(normal->unitMenu()->grab());
    menuPicture->setAccessibleName("picture of the unit menu");
    add("unit menu", menuPicture);
    return box;
}

// Draws a grid with a row per state and a column per title, then a row of working buttons. The
// grid's pills are handed their state directly; the buttons below respond to the mouse.
QWidget* Gallery::pillSection() {
    auto* box = section("Rollover pop-up pill", this);
    auto* g = new QGridLayout(box);
    const std::pair<const char*, RolloverPill::State> states[] = {
        {"normal", RolloverPill::State::Normal},
        {"hovered", RolloverPill::State::Hovered},
        {"pressed", RolloverPill::State::Pressed},
    };
    // Columns start at 1 because column 0 holds the names of the states.
    int c = 1;
    for (const char* title : {"KB", "KB10", "10"}) g->addWidget(caption(QString("\"%1\"").arg(title), box), 0, c++);
    int r = 1;
    for (const auto& [name, state] : states) {
        g->addWidget(caption(name, box), r, 0);
        c = 1;
        for (const char* title : {"KB", "KB10", "10"}) {
            auto* sample = new PillSample(title, state, box);
            // Only the first pill of the pressed row gets the name, so the lookup in
            // geometryReport() has a single match.
            if (state == RolloverPill::State::Pressed && c == 1) sample->setObjectName("pressedPill");
            g->addWidget(sample, r, c++);
        }
        r++;
    }
    g->addWidget(caption("button", box), r, 0);
    for (int i = 0; i < 2; i++) {
        auto* button = new RolloverPopupButton(box);
        auto* menu = new QMenu(button);
        for (const char* t : {"MB", "GB", "TB10"}) menu->addAction(t)->setCheckable(true);
        // The two buttons differ in their checked item: i = 0 checks "GB" and i = 1 checks "TB10".
        // The item is checked before the menu is handed to the button.
        menu->actions()[i + 1]->setChecked(true);
        button->setMenu(menu);
        g->addWidget(button, r, 1 + i, Qt::AlignLeft);
        // Kept for settle(), which sends this button a mouse move to its middle.
        if (i == 1) hoveredButton_ = button;
    }
    g->addWidget(caption("(second: hovered)", box), r, 3);
    g->setRowStretch(r + 1, 1);
    return box;
}

QWidget* Gallery::cellSection() {
    auto* box = section("Cells and small widgets", this);
    auto* g = new QGridLayout(box);
    int r = 0;

    g->addWidget(caption("colour cells (veiled / highlighted)", box), r, 0);
    auto* swatches = new QWidget(box);
    swatches->setObjectName("colourCells");
    auto* sl = new QHBoxLayout(swatches);
    sl->setContentsMargins(0, 0, 0, 0);
    for (const QColor& colour : {QColor(220, 60, 50), QColor(60, 160, 70), QColor(50, 110, 210), QColor(128, 128, 128)}) {
        // Each colour appears twice, unchecked and then checked, which gives eight cells in pairs.
        for (bool highlighted : {false, true}) {
            auto* cell = new HVColorCell(swatches);
            cell->setColor(colour);
            cell->setCheckable(true);
            cell->setChecked(highlighted);
            cell->setFixedSize(20, 20);
            sl->addWidget(cell);
        }
    }
    // A ninth cell that is never given a colour, shown checked.
    auto* none = new HVColorCell(swatches);
    none->setCheckable(true);
    none->setChecked(true);
    none->setFixedSize(20, 20);
    sl->addWidget(none);
    sl->addStretch();
    g->addWidget(swatches, r++, 1);

    // Size column: each row its own unit.
    auto* sizes = new QStandardItemModel(3, 1, box);
    sizes->setHorizontalHeaderLabels({"Size"});
    const quint64 values[] = {1500000000ull, 2048ull, 7ull};
    for (int i = 0; i < 3; i++) sizes->setData(sizes->index(i, 0), QVariant::fromValue<quint64>(values[i]), Qt::EditRole);
    auto* sizeView = new HVTableView(box);
    sizeView->setObjectName("sizeTable");
    auto* unitDelegate = new UnitTextDelegate(sizeView);
    // The unit set on the source cell serves rows without one of their own. Here that is row 0,
    // while rows 1 and 2 are given units 2 and 1.
    unitDelegate->sourceCell().setUnitInformation(sizeUnitInformation(false));
    unitDelegate->sourceCell().setUnit(3);
    unitDelegate->setUnitForRow(1, 2);
    unitDelegate->setUnitForRow(2, 1);
    // Its cells read as they show ("1,430.51 MB"), not as the model holds them.
    auto* readable = new UnitTextAccessibleModel(sizeView);
    // The data passes from `sizes` through `readable` to the view. The wrapper and the view must
    // be given the same delegate, or the text read out could differ from the text painted.
    readable->setSourceModel(sizes);
    readable->setDelegateForColumn(0, unitDelegate);
    sizeView->setModel(readable);
    sizeView->setItemDelegateForColumn(0, unitDelegate);
    sizeView->setMouseTracking(true);
    sizeView->horizontalHeader()->setStretchLastSection(true);
    sizeView->verticalHeader()->hide();
    sizeView->resizeRowsToContents();
    // Header, three rows and four spare pixels, so the table needs no vertical scrolling. It has
    // to come after resizeRowsToContents(), since it reads the height of row 0 and takes the other
    // two to be the same.
    sizeView->setFixedHeight(sizeView->horizontalHeader()->sizeHint().height() + 3 * sizeView->rowHeight(0) + 4);
    sizeView->setMinimumWidth(330);
    g->addWidget(buddyCaption("unit cells, a unit per row", sizeView, box), r, 0);
    g->addWidget(sizeView, r++, 1);

    auto* texts = new QStandardItemModel(2, 2, box);
    texts->setHorizontalHeaderLabels({"Centred text", "Icon and text"});
    texts->setData(texts->index(0, 0), "Short");
    texts->setData(texts->index(1, 0), "A longer text that wraps onto a second line");
    // Text and icon travel as one value in the model, and the delegate set on column 1 below draws
    // both.
    texts->setData(texts->index(0, 1), QVariant::fromValue(HVStringWithIcon("Finder", swatchIcon(QColor(70, 130, 220)))));
    // The text contains tags on purpose: the cell should show them as typed characters.
    texts->setData(texts->index(1, 1), QVariant::fromValue(HVStringWithIcon("<b>not bold</b>", swatchIcon(QColor(230, 150, 40)))));
    auto* textView = new HVTableView(box);
    textView->setModel(texts);
    textView->setObjectName("iconCells");
    // A view does not own its delegates, so they are made children of it and go when it goes.
    textView->setItemDelegateForColumn(0, new HVVCTextDelegate(textView));
    textView->setItemDelegateForColumn(1, new HVIconTextDelegate(textView));
    textView->verticalHeader()->hide();
    textView->setColumnWidth(0, 170);
    textView->horizontalHeader()->setStretchLastSection(true);
    textView->setRowHeight(0, 40);
    textView->setRowHeight(1, 40);
    // Two rows of 40 pixels and four to spare: 84 plus the header.
    textView->setFixedHeight(textView->horizontalHeader()->sizeHint().height() + 84);
    textView->setMinimumWidth(330);
    textView->setColumnWidth(1, 150);
    g->addWidget(buddyCaption("centred and icon text cells", textView, box), r, 0);
    g->addWidget(textView, r++, 1);

    auto* name = new QLineEdit(box);
    // The line edit does not own its validator either, hence `name` as its parent.
    name->setValidator(new QVMaxLengthFormatter(255, name));
    name->setText("Macintosh HD");
    g->addWidget(buddyCaption("volume name, at most 255", name, box), r, 0);
    g->addWidget(name, r++, 1);
    g->addWidget(caption("this window: no minimise button (a hint to the window manager)", box), r++, 0, 1, 2);
    return box;
}

// Sets up three small panels, each with an effect over it. The fade and the flash are only
// prepared here; settle() brings them to the moment their titles describe.
QWidget* Gallery::effectSection() {
    auto* box = section("Effects", this);
    auto* h = new QHBoxLayout(box);
    auto panel = [box](const QString& text, QColor colour) {
        auto* p = new QWidget(box);
        // A plain child widget does not paint its Window colour unless this is on.
        p->setAutoFillBackground(true);
        QPalette pal = p->palette();
        pal.setColor(QPalette::Window, colour);
        p->setPalette(pal);
        // Nothing inside a panel is managed by a layout. The contents use fixed coordinates that
        // count on this size: 10 + 170 + 10 = 190 across.
        p->setFixedSize(190, 110);
        auto* l = new QLabel(text, p);
        l->setGeometry(10, 10, 170, 20);
        return p;
    };

    auto* fadeHost = panel("fade view at 0.5", QColor(250, 250, 250));
    fadeHost->setObjectName("fadePanel");
    fade_ = new HVFadeView(fadeHost);
    fade_->setGeometry(10, 35, 170, 65);
    auto* inside = new QLabel("  contents being faded", fade_);
    inside->setAutoFillBackground(true);
    QPalette ip = inside->palette();
    ip.setColor(QPalette::Window, QColor(60, 120, 200));
    ip.setColor(QPalette::WindowText, Qt::white);
    inside->setPalette(ip);
    // Fills the fade view exactly, so the whole of its area has something to fade.
    inside->setGeometry(0, 0, 170, 65);
    h->addWidget(fadeHost);

    auto* bezelHost = panel("bezel over a view", QColor(120, 170, 110));
    bezelHost->setObjectName("bezelPanel");
    auto* bezel = new HVBezelView(bezelHost);
    auto* message = new QLabel("Resizing\u2026", bezel);
    message->setAlignment(Qt::AlignCenter);
    message->setGeometry(35, 40, 120, 36);
    h->addWidget(bezelHost);

    auto* flashHost = panel("flash at its peak", QColor(250, 250, 250));
    flashHost->setObjectName("flashPanel");
    // The overlay is given the gallery's own clock, so its progress does not depend on when a
    // picture is taken. settle() moves that clock on.
    flash_ = HVFlashOverlay::flashOverlayForWindow(flashHost, &flashClock_);
    flash_->addFlashBorder();
    flash_->addFlashRect(QRectF(30, 50, 80, 30));
    h->addWidget(flashHost);
    h->addStretch();
    return box;
}

namespace {

// Answers the gallery's status-bar buttons: "showWarnings:" enabled,
// "goAhead:" refused by its validator.
struct GalleryTarget : HVStatusBarTarget {
    bool handlesAction(const QString& a) const override { return a == "showWarnings:" || a == "goAhead:"; }
    void performAction(const QString& a, QObject*) override {
        std::printf("performAction %s\n", a.toUtf8().constData());
        std::fflush(stdout);
    }
    // Always gives a definite answer: false for "goAhead:" and true for any other action.
    std::optional<bool> validateStatusBarItem(HVStatusBarButton* b) override { return b->action() != "goAhead:"; }
};

// Builds a bar with a text, two buttons and a pop-up at fixed positions, 19 pixels high. The last
// part ends at 400 + 60 = 460, so a bar 480 wide holds them all and one 330 wide cannot. A width
// of 0 leaves the bar to its layout, and `split` may be null for a bar that stands alone. The
// caller keeps ownership of `target`, which must live as long as the bar.
HVStatusBar* statusBar(QWidget* parent, int width, HVThinSplitView* split, HVStatusBarTarget* target) {
    auto* bar = new HVStatusBar(parent);
    auto* free = new HVStatusBarTextField(bar);
    AttributedText t("12.3 GB free of ");
    QTextCharFormat link;
    link.setForeground(QColor(0, 0, 238));
    link.setFontUnderline(true);
    t.append("Macintosh HD on the first disk of this machine", link, QUrl("https://example.org/disk"));
    free->setText(t);
    // Narrower than the text, so that the shortening can be seen.
    free->resize(170, 19);
    auto* warnings = new HVStatusBarButton("showWarnings:", bar);
    warnings->setText("2 warnings");
    warnings->setTarget(target);
    warnings->resize(warnings->sizeHint().width(), 19);
    warnings->move(200, 0);
    auto* go = new HVStatusBarButton("goAhead:", bar);
    go->setText("Go");
    go->setTarget(target);
    go->resize(go->sizeHint().width(), 19);
    go->move(300, 0);
    auto* view = new HVStatusBarPopUpButton(false, bar);
    auto* menu = new QMenu(view);
    for (const char* title : {"Pie", "Map"}) menu->addAction(title)->setCheckable(true);
    menu->actions()[0]->setChecked(true);
    view->setPopUpMenu(menu);
    view->resize(60, 19);
    view->move(400, 0);
    bar->setSplitView(split);
    if (width > 0) bar->setFixedWidth(width);
    return bar;
}

}  // namespace

// Shows a table with rows of varying height, then one partition list in two gradient tables, with
// and without the keyboard.
QWidget* Gallery::tableSection() {
    auto* box = section("Tables", this);
    auto* g = new QGridLayout(box);
    auto* warnings = new QStandardItemModel(3, 1, box);
    warnings->setHorizontalHeaderLabels({"Warnings (rows as tall as their text)"});
    warnings->setData(warnings->index(0, 0), "Disk 2 has no partition map.");
    warnings->setData(warnings->index(1, 0),
                      "The volume \"Data\" was not unmounted cleanly; check it before resizing it, or the resize may refuse.");
    warnings->setData(warnings->index(2, 0), "A move is planned.");
    auto* dynamic = new HVDynamicRowTableView(box);
    dynamic->setAccessibleName("Warnings");
    dynamic->setModel(warnings);
    dynamic->horizontalHeader()->setStretchLastSection(true);
    dynamic->verticalHeader()->hide();
    dynamic->setColumnWidth(0, 300);
    // The narrow width makes the long second warning wrap, which is what gives the rows different
    // heights.
    dynamic->setFixedSize(330, 130);
    g->addWidget(dynamic, 0, 0);

    auto* parts = new QStandardItemModel(6, 2, box);
    parts->setHorizontalHeaderLabels({"Name", "Type"});
    const char* names[] = {"EFI", "Macintosh HD", "Data", "Free", "Windows", "Recovery"};
    const char* types[] = {"EFI", "Apple_HFS", "MS_Data_Partition", "", "Windows_NTFS", "Apple_Boot"};
    for (int r = 0; r < 6; r++) {
        parts->setData(parts->index(r, 0), names[r]);
        parts->setData(parts->index(r, 1), types[r]);
    }
    // Row 2 is also among the selected rows below, so its red type shows how coloured text looks
    // on a selection.
    parts->setData(parts->index(2, 1), QBrush(QColor(200, 0, 0)), Qt::ForegroundRole);
    gradientTable_ = new HVGradientTableView(box);
    gradientTable_->setModel(parts);
    gradientTable_->setCanClickToFocus(true);
    gradientTable_->verticalHeader()->hide();
    gradientTable_->horizontalHeader()->setStretchLastSection(true);
    gradientTable_->setColumnWidth(0, 130);
    gradientTable_->setFixedSize(330, 204);
    // Counted from 0, so these are rows 2, 3 and 5 of the caption. Select adds to what is already
    // selected, and Rows extends it across both columns. The selection model exists only after
    // setModel(), so this must follow it. The second table shares the model but has a selection of
    // its own.
    for (int r : {1, 2, 4})
        gradientTable_->selectionModel()->select(parts->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    auto* inactive = new HVGradientTableView(box);
    inactive->setModel(parts);
    for (int r : {1, 2, 4})
        inactive->selectionModel()->select(parts->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    inactive->verticalHeader()->hide();
    inactive->horizontalHeader()->setStretchLastSection(true);
    inactive->setColumnWidth(0, 130);
    inactive->setFixedSize(330, 204);
    inactive->setObjectName("inactiveTable");
    g->addWidget(caption("gradient selection, focused (rows 2-3 and 5; red text stays red)", box), 1, 0);
    // Only one widget has the keyboard: the focused table is pictured once
    // it had it (see settle), and the picture stands in its place.
    focusedPicture_ = new QLabel(box);
    focusedPicture_->setObjectName("focusedTablePicture");
    focusedPicture_->setAccessibleName("picture of the table with the keyboard");
    focusedPicture_->setFixedSize(330, 204);
    g->addWidget(gradientTable_, 2, 0);
    // Table and picture share a grid cell and a fixed size of 330 × 204, so nothing moves when
    // settle() swaps one for the other. Until then the picture is hidden and the live table shows.
    g->addWidget(focusedPicture_, 2, 0);
    focusedPicture_->hide();
    g->addWidget(buddyCaption("the same without the keyboard", inactive, box), 3, 0);
    g->addWidget(inactive, 4, 0);
    return box;
}

// Places the same status bar three times: wide, too narrow, and inside a split view. Smaller
// widgets follow.
QWidget* Gallery::barSection() {
    // Static because the bars keep being given plain pointers to it: it outlives them, and all the
    // bars can share it as it holds no state.
    static GalleryTarget target;
    auto* box = section("Status bar and split views", this);
    auto* g = new QVBoxLayout(box);
    HVStatusBar* wide = statusBar(box, 480, nullptr, &target);
    wide->setObjectName("statusBar");
    g->addWidget(buddyCaption("status bar: text with a link, shortened in the middle; a button; a refused button; a pop-up", wide, box));
    g->addWidget(wide);
    // Kept for settle(), which lays its parts out again.
    narrowBar_ = statusBar(box, 330, nullptr, &target);
    g->addWidget(buddyCaption("too narrow: the rest goes, three dots show it", narrowBar_, box));
    g->addWidget(narrowBar_);

    auto* split = new HVThinSplitView(box);
    g->addWidget(buddyCaption("thin split view, its divider dragged from the bar's thumb", split, box));
    auto* left = new QWidget(split);
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* list = new QLabel("  disk list", left);
    list->setAutoFillBackground(true);
    QPalette lp = list->palette();
    lp.setColor(QPalette::Window, Qt::white);
    list->setPalette(lp);
    // The stretch gives the spare height to the list, so the bar stays at the bottom of the pane.
    column->addWidget(list, 1);
    // This bar sits inside the split view it is tied to. Width 0 lets it follow the pane as the
    // divider moves.
    column->addWidget(statusBar(left, 0, split, &target));
    split->addWidget(left);
    auto* right = new QLabel("  partitions", split);
    right->setAutoFillBackground(true);
    right->setPalette(lp);
    split->addWidget(right);
    split->setFixedHeight(80);
    g->addWidget(split);
    left->setMinimumWidth(300);

    auto* smooth = new HVSmoothSplitView(Qt::Vertical, box);
    g->addWidget(buddyCaption("smooth split view and split title", smooth, box));
    smooth->addWidget(new HVSplitTitle("Partition map", smooth));
    smooth->addWidget(new QLabel("  (pane two)", smooth));
    smooth->setFixedHeight(90);
    g->addWidget(smooth);
    auto* link = new HVStatusField("Show the log", box);
    link->setIsLink(true);
    QObject::connect(link, &HVStatusField::clicked, [] {
        std::printf("clicked Show the log\n");
        std::fflush(stdout);
    });
    g->addWidget(link);
    g->addStretch();
    return box;
}

Gallery::~Gallery() = default;

// Gives one line per named sample, "at name x y width height": a pie at (12, 40) would read "at
// pie 12 40 440 440". Names that are not found are left out, so the number of lines can vary.
// Positions count only once the layouts have run.
QString Gallery::geometryReport() const {
    QString out;
    for (const char* name : {"partitionSize", "colourCells", "sizeTable", "iconCells", "focusedTablePicture",
                             "inactiveTable", "statusBar", "pie", "pressedPill", "fadePanel", "bezelPanel", "flashPanel",
                             "partitionPie", "pieChartKey", "pieChartKeyBox"}) {
        const auto* w = content_->findChild<QWidget*>(name);
        if (!w) continue;
        // Measured from content_ and not from the window, so the scroll position does not change
        // the numbers.
        const QPoint at = w->mapTo(content_, QPoint(0, 0));
        out += QString("at %1 %2 %3 %4 %5\n").arg(name).arg(at.x()).arg(at.y()).arg(w->width()).arg(w->height());
    }
    return out;
}

// Builds the pie at rest. The selection and the dragged handle that its caption mentions come from
// settle().
QWidget* Gallery::pieSection() {
    auto* box = section("Pie chart", this);
    auto* v = new QVBoxLayout(box);
    pieSource_ = std::make_unique<GalleryPieSource>();
    pie_ = new HVFancyPieView(box);
    pie_->setFixedSize(440, 440);
    pie_->setObjectName("pie");
    // The view gets a plain pointer while the gallery keeps ownership, so the source is created
    // before the view.
    pie_->setDataSource(pieSource_.get());
    pie_->setEmptyLabel(GalleryPieSource::label("Free", pieSource_->freeSpace()));
    pie_->setShouldDrawFocusRing(true);
    v->addWidget(caption("four partitions and free space; \"Windows\" selected, its handle dragged 30\u00b0 on", box));
    v->addWidget(pie_);
    v->addStretch(1);
    return box;
}

// Builds the chart and its key beside it. The slid-out slice in the caption is settle()'s work.
QWidget* Gallery::partitionPieSection() {
    auto* box = section("Older partition pie chart and its key", this);
    auto* v = new QVBoxLayout(box);
    partitionPieSource_ = std::make_unique<GalleryPartitionPieSource>();
    auto* row = new QHBoxLayout;
    partitionPie_ = new QVPartitionPieChartView(box);
    partitionPie_->setObjectName("partitionPie");
    partitionPie_->setFixedSize(400, 320);
    partitionPie_->setDataSource(partitionPieSource_.get());
    partitionPie_->setDisplaysMinSizes(true);
    // The key's box centres itself in its pane.
    auto* pane = new QWidget(box);
    // As high as the chart, so the centred key lines up with the chart's middle.
    pane->setFixedSize(180, 320);
    auto* keyBox = new QVPieChartKeyBoxLayoutView(pane);
    keyBox->setObjectName("pieChartKeyBox");
    auto* key = new QVPieChartKeyView;
    key->setObjectName("pieChartKey");
    // Chart and key are introduced to each other in both directions, and the key is put in its
    // box, before reloadData(), so that the load finds everything connected.
    key->setPieChart(partitionPie_);
    partitionPie_->setKeyView(key);
    keyBox->setKeyView(key);
    partitionPie_->reloadData();
    row->addWidget(partitionPie_);
    row->addWidget(pane);
    row->addStretch(1);
    v->addWidget(caption("four partitions (the EFI system partition hidden) and free space; \"Windows\" slid out,\n"
                         "its minimum inside; the fourth has no name",
                         box));
    v->addLayout(row);
    return box;
}

// Brings the prepared samples to the states their captions name. The order matters at the end:
// several steps move the keyboard focus, and the editing field must be the last to get it. The
// window should be visible first, as it cannot become active otherwise.
void Gallery::settle() {
    if (hoveredField_) sendMove(hoveredField_, hoveredField_->popupFrame().center().toPoint());
    if (hoveredButton_) sendMove(hoveredButton_, hoveredButton_->rect().center());
    if (fade_) {
        // The fade is stepped by hand with a fixed number of ticks, so it reaches the same point
        // on each run instead of depending on timers.
        fade_->fadeOut();
        // Held half done: the picture shows the fade, however late it is taken.
        fade_->holdFade();
        for (int i = 0; i < 5; i++) fade_->tick();
    }
    if (flash_) {
        flash_->flashThenRelease();
        // One tick before the clock moves and one after it, so the flash is drawn as it stands 0.1
        // seconds in.
        flash_->tick();
        flashClock_.advance(0.1);
        flash_->tick();
    }
    if (narrowBar_) narrowBar_->tile();
    if (gradientTable_) {
        activateWindow();
        gradientTable_->setFocus(Qt::TabFocusReason);
        // Activation and focus changes arrive as events. They must be handled before grab(), or
        // the picture could show the table without the keyboard.
        QApplication::processEvents();
        focusedPicture_->setPixmap(gradientTable_->grab());
        focusedPicture_->show();
        // Gone, not hidden: a hidden table would still report its current
        // cell as focused to assistive clients.
        delete gradientTable_;
        // Cleared so that a second call skips this block and does not touch the deleted table.
        gradientTable_ = nullptr;
    }
    if (pie_) {
        // Select "Windows" and drag its handle a quarter of the way on.
        pie_->setSelectedSlice(1);
        // The handle's position is read next, so the selection's animation has to be over or the
        // press would aim at a place the handle is leaving.
        pie_->finishAnimationsNow();
        const QPointF c = pie_->centre();
        const QPointF press = pie_->sliderHandleBoundingPath().boundingRect().center();
        const qreal r = QLineF(c, press).length();
        // Turns an angle into a point on the circle that passes through the middle of the handle.
        // Angles run counter-clockwise from the right, and the sine is subtracted because y grows
        // downwards: with r = 100, 90 degrees gives the point 100 pixels straight above the
        // centre.
        auto at = [&](qreal degrees) {
            const qreal a = degrees * M_PI / 180;
            return QPointF(c.x() + r * std::cos(a), c.y() - r * std::sin(a));
        };
        const qreal from = piegeom::mouseAngle(c, press);
        // `buttons` is the state after the event, by Qt's convention: the left button while
        // pressing and dragging, and none on release.
        auto send = [&](QEvent::Type type, QPointF p, Qt::MouseButtons buttons) {
            QMouseEvent e(type, p, pie_->mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(pie_, &e);
        };
        send(QEvent::MouseButtonPress, press, Qt::LeftButton);
        // Three moves, at 10, 20 and 30 degrees past the start. The last is where the release
        // below happens, so letting go does not shift the handle further.
        for (qreal d = 10; d <= 30; d += 10) send(QEvent::MouseMove, at(from + d), Qt::LeftButton);
        // And released: the pie answers the mouse as usual afterwards.
        send(QEvent::MouseButtonRelease, at(from + 30), Qt::NoButton);
    }
    if (partitionPie_) {
        // "Windows" selected, slid all the way out, on a clock of its own.
        ManualClock slide;
        // The clock must be in place before the selection changes, so that the slide is timed by
        // it from the start. Advancing by the whole slide time then lets a single tick finish the
        // movement.
        partitionPie_->setClock(&slide);
        partitionPie_->setSelectedPartition(partitionPieSource_->partitionID(2));
        slide.advance(QVPartitionPieChartView::kSlideSeconds);
        partitionPie_->slideTick();
        // `slide` ends with this block, so the chart must let go of it first or it would keep a
        // pointer to a destroyed clock.
        partitionPie_->setClock(nullptr);
    }
    // Last: a fade takes the keyboard when it starts.
    if (editingField_) {
        activateWindow();
        editingField_->setFocus(Qt::TabFocusReason);
    }
}
