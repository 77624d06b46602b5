// Accessibility of the kit's small items that Qt leaves without a name or a
// role: a colour cell is a button (a check box when it toggles) named by its
// colour unless the client names it; the dividers of the kit's split views
// are separators named "divider"; the window flash is an animation named
// "flash".
#pragma once

namespace hvkit {

// Installs the factory once per process; the items' constructors call it.
void installKitAccessibility();

}  // namespace hvkit
