// The look the kit's tests and the gallery fix so their pictures repeat:
// the Fusion style, one palette and DejaVu Sans at 10 points. Also plugs the
// user's locale into the size formatter's number separators.
#pragma once

class QApplication;
class QPalette;

namespace hvkit {

QPalette fixedPalette();
void applyFixedLook(QApplication& app);
// The size formatter and the unit fields read the thousands and decimal
// separators of the default QLocale at every call.
void installLocaleSeparators();

}  // namespace hvkit
