#include "gui/kit/UnitInformation.h"

#include "base/Localize.h"

namespace {

QString tr(const char* english) { return QString::fromStdString(HVLocalized(english)); }

UnitInformationRef build(bool iec) {
    auto info = std::make_shared<UnitInformation>();
    info->append(UnitDescription{0, 512, tr("block(s)"), tr("block"), tr("blocks"), {}});
    info->append(std::nullopt);
    info->append(UnitDescription{1, 1, tr("byte(s)"), tr("byte"), tr("bytes"), {}});
    info->append(std::nullopt);
    const char* const base2[] = {"KB", "MB", "GB", "TB"};
    const char* const iec2[] = {"KiB", "MiB", "GiB", "TiB"};
    const char* const base10[] = {"KB10", "MB10", "GB10", "TB10"};
    const char* const iec10[] = {"kB", "MB", "GB", "TB"};
    quint64 s = 1;
    for (int i = 0; i < 4; i++) {
        s *= 1024;
        info->append(UnitDescription{2 + i, s, tr(iec ? iec2[i] : base2[i]), {}, {}, {}});
    }
    info->append(std::nullopt);
    s = 1;
    for (int i = 0; i < 4; i++) {
        s *= 1000;
        info->append(UnitDescription{6 + i, s, tr(iec ? iec10[i] : base10[i]), {}, {}, {}});
    }
    return info;
}

}  // namespace

UnitInformationRef sizeUnitInformation(bool iecNames) {
    static const UnitInformationRef plain = build(false), iec = build(true);
    return iecNames ? iec : plain;
}
