/*
 * Looks up the function that opens a format sheet by walking from a support class up through its
 * superclasses. Asking whether a sheet exists and running it share that one lookup.
 */
#include "gui/app/QVFormatUIRegistry.h"

#include "shared/model/PartitionSupportClass.h"

QVFormatUIRegistry& QVFormatUIRegistry::shared() {
    static QVFormatUIRegistry registry;
    return registry;
}

void QVFormatUIRegistry::add(const std::string& supportClassName, RunFormatUI run) {
    if (run)
        entries_[supportClassName] = std::move(run);
    else
        entries_.erase(supportClassName);
}

// The class's own entry is tried first, so it overrides an inherited one. The returned pointer
// leads into the map and holds only until that entry is removed or the table cleared.
const QVFormatUIRegistry::RunFormatUI* QVFormatUIRegistry::formatUIFor(const PartitionSupportClass* supportClass) const {
    // Bounded: a class hierarchy is shallow, and a cycle must not hang.
    for (int depth = 0; supportClass && depth < 32; depth++, supportClass = supportClass->superclass()) {
        auto it = entries_.find(supportClass->className());
        if (it != entries_.end()) return &it->second;
    }
    return nullptr;
}

bool QVFormatUIRegistry::runFormatUI(const PartitionSupportClass* supportClass, QVMainController& controller,
                                     const std::shared_ptr<PartitionObj>& partition) const {
    const RunFormatUI* run = formatUIFor(supportClass);
    if (!run) return false;
    (*run)(controller, partition);
    return true;
}
