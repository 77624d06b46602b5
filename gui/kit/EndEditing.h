// Ending the edit in progress in a window before its fields are read.
#pragma once

class QWidget;

namespace hvkit {

// Commits the edit of the window's focused field: a field whose text its
// validator does not accept refuses (false, focus stays); otherwise the
// field gives up the keyboard, which commits it (a table's item editor
// writes to the model and closes), and the field, or the table of an item
// editor, takes the keyboard back. True when nothing was being edited.
bool endEditing(QWidget* window);
// The same without asking the validator.
void forceEndEditing(QWidget* window);

}  // namespace hvkit
