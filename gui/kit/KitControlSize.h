// Control sizes: the application font at 1, 0.85 and 0.7 of its size.
#pragma once

#include <QFont>

namespace hvkit {

enum class ControlSize { Regular, Small, Mini };

QFont fontForControlSize(ControlSize s);

}  // namespace hvkit
