#include "shared/support/SupportProgress.h"

#include "base/Localize.h"
#include "shared/operations/PartOperation.h"

void SupportProgress::report(PartOperation* operation, int phase, uint32_t value) {
    PartOperationDelegate* d = operation ? operation->delegate() : nullptr;
    const uint32_t p = static_cast<uint32_t>(phase);
    if (p != lastPhase_.load()) {
        if (d) d->willPerformSubOperation(p < titles_.size() ? HVLocalized(titles_[p]) : std::string());
        lastPhase_ = p;
    }
    if (!d) return;
    if (value == kIndeterminate)
        d->operationProgressIsIndeterminate();
    else
        d->operationProgress(static_cast<float>(value / 10000.0));
}
