// Accessibility of the status-bar items: a status text reads as static text
// (its whole text, not the shortened form) with its links as children that
// can be pressed; a pop-up or pull-down button as a menu button named by
// its title; a status field as a link that can be pressed, or static text.
#pragma once

namespace hvkit {

// Installs the factory once per process; the items' constructors call it.
void installStatusItemAccessibility();

}  // namespace hvkit
