#include "gui/kit/HVStringWithIcon.h"

namespace {
const int kRegistered = qRegisterMetaType<HVStringWithIcon>("HVStringWithIcon");
}  // namespace
