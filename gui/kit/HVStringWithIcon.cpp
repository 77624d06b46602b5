#include "gui/kit/HVStringWithIcon.h"

void HVStringWithIcon::registerMetaType() {
    static const bool once = [] {
        qRegisterMetaType<HVStringWithIcon>("HVStringWithIcon");
        // As text (accessible names, sorting, copying) a value is its string.
        QMetaType::registerConverter<HVStringWithIcon, QString>([](const HVStringWithIcon& s) { return s.string(); });
        return true;
    }();
    (void)once;
}

namespace {
const bool kRegistered = (HVStringWithIcon::registerMetaType(), true);
}  // namespace
