#include "shared/operations/PartWriteMBRBootCodeOperation.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/Format.h"
#include "base/Localize.h"
#include "base/QVResources.h"
#include "disk/DiskCache.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/model/QVLog.h"

namespace {
std::optional<PartWriteMBRBootCodeOperation::BootCode> loadImage(const char* name) {
    const std::string path = qv_resource_path(name, "");
    if (path.empty()) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != PartWriteMBRBootCodeOperation::kBootCodeSize) return std::nullopt;
    PartWriteMBRBootCodeOperation::BootCode code;
    std::copy(bytes.begin(), bytes.end(), code.begin());
    return code;
}
}  // namespace

const std::optional<PartWriteMBRBootCodeOperation::BootCode>& PartWriteMBRBootCodeOperation::bootCodeImage() {
    static const auto image = loadImage("mbr");
    return image;
}

const std::optional<PartWriteMBRBootCodeOperation::BootCode>& PartWriteMBRBootCodeOperation::plainBootCodeImage() {
    static const auto image = loadImage("mbr-plain");
    return image;
}

bool PartWriteMBRBootCodeOperation::doesDiskHaveMBRBootCode(DiskCache& cache) {
    BootCode bytes;
    errno = 0;
    if (!cache.readFrom(0, bytes.data(), kBootCodeSize)) {
        qv_log(hv::format("doesDiskHaveMBRBoodCode: read failed %d", errno));
        return false;
    }
    const auto& a = bootCodeImage();
    const auto& b = plainBootCodeImage();
    return (a && bytes == *a) || (b && bytes == *b);
}

std::string PartWriteMBRBootCodeOperation::descriptiveName() const { return HVLocalized("Write MBR Boot Code"); }

std::shared_ptr<PartitionMap> PartWriteMBRBootCodeOperation::apply() {
    if (!partitionMapBefore().isMap()) return nullptr;
    auto map = partitionMapBefore().map->copy();
    auto* holder = dynamic_cast<PartitionMapHasMBRBootCode*>(map.get());
    if (!holder) return nullptr;
    holder->setHasMBRBootCode(true);
    return map;
}

bool PartWriteMBRBootCodeOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    if (delegate()) delegate()->operationProgressIsIndeterminate();
    const auto& image = bootCodeImage();
    errno = 0;
    const bool ok = image && cache.writeTo(0, image->data(), kBootCodeSize) && cache.flush();
    if (ok) {
        controller.applyOperation(*this);
    } else {
        const int error = image ? errno : ENOENT;
        setFailureReason(hv::format(HVLocalized("Could not write MBR boot code to disk (error %d)"), error));
        qv_log(hv::format("-[PartWriteMBRBootCode commitWithDiskCache]: write failed %d", error));
    }
    if (delegate()) delegate()->operationComplete(*this);
    return ok;
}
