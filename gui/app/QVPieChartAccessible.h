// The older pie chart and its key for assistive clients. The chart is a
// list named "Partition pie chart" whose items are its wedges (each
// partition it shows, then the free space), read as name and size; the
// key is a list named "Pie chart key" whose items are its rows, read as
// name, type and size. Pressing an item selects its partition as a click
// does (the free wedge clears the selection); the pie's selection is the
// items' selected state, and the key's selected row holds the focus while
// the key has the keyboard. A name set on either widget replaces its own.
#pragma once

class QWidget;

namespace QVPieChartAccessible {

// Installs the factory once per process; the widgets' constructors call it.
void install();
// Drops the items made for a widget that goes away.
void forget(QWidget* widget);
// Tells assistive clients that the chart's selection changed (and so the
// key's), and where the focus now is.
void selectionChanged(QWidget* widget);

}  // namespace QVPieChartAccessible
