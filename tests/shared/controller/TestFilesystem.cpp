#include "TestFilesystem.h"

#include <cstring>
#include <fstream>

#include "disk/DiskCache.h"
#include "shared/operations/PartOperation.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionTypeMap.h"

namespace ctltest {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'T', 'E', 'S', 'T', 'F', 'S'};
constexpr const char* kType = "MS_Data_Partition";

std::optional<TestFSHeader> parse(const uint8_t* b) {
    if (std::memcmp(b, kMagic, 8) != 0) return std::nullopt;
    TestFSHeader h;
    std::memcpy(&h.size, b + 8, 8);
    h.name.assign(reinterpret_cast<const char*>(b + 16), strnlen(reinterpret_cast<const char*>(b + 16), 32));
    return h;
}

class TestFSObject : public PartitionSupportObject {
public:
    explicit TestFSObject(PartitionObj& p) : p_(p) {}
    const PartitionSupportClass& filesystemSupportClass() const override { return TestFSSupportClass::instance(); }

    std::optional<bool> filesystemIsValid(DiskCache* cache) override {
        if (!cache) return TestFSSupportClass::knobs().validWithoutCache;
        return header(*cache).has_value();
    }
    std::optional<uint64_t> minimumVolumeSize() override { return TestFSSupportClass::knobs().minimumSize; }
    std::optional<uint64_t> maximumVolumeSize() override { return TestFSSupportClass::knobs().maximumSize; }
    std::optional<std::string> volumeName() override { return name_; }
    std::optional<QVPropertyArray> filesystemSpecificProperties(DiskCache* cache) override {
        if (cache)
            if (auto h = header(*cache)) name_ = h->name;
        return std::nullopt;
    }

    std::optional<bool> formatVolumeWithParameters(const ValueDict& parameters, DiskCache* cache, PartOperation* op) override {
        const Value* cls = nullptr;
        if (auto it = parameters.find(kFormatFilesystemSupportClass); it != parameters.end()) cls = &it->second;
        const std::string& alias = TestFSSupportClass::knobs().alias;
        if (!cls || !cls->isString() ||
            (cls->string() != "TestFSSupportClass" && (alias.empty() || cls->string() != alias)))
            return false;
        if (!cache) return true;
        if (op && op->delegate()) op->delegate()->operationProgressIsIndeterminate();
        if (TestFSSupportClass::knobs().failFormat) {
            reason_ = "Test filesystem format failed";
            return false;
        }
        std::string name;
        if (auto it = parameters.find(kFormatVolumeName); it != parameters.end() && it->second.isString())
            name = it->second.string();
        TestFSSupportClass::knobs().formats++;
        return write(*cache, p_.size(), name);
    }
    std::optional<QVPropertyArray> filesystemPropertiesAfterFormat(const ValueDict&) override {
        static const char key[] = "TestFS Kind";
        return QVPropertyArray{QVProperty::propertyWithKey(key, "Kind", QVPropertyTypeString, Value("test"))};
    }
    std::optional<uint64_t> maximumSizeAfterFormat(const ValueDict&) override {
        return TestFSSupportClass::knobs().maximumAfterFormat;
    }
    std::optional<uint64_t> minimumSizeAfterFormat(const ValueDict&) override {
        return TestFSSupportClass::knobs().minimumAfterFormat;
    }

    std::optional<bool> resizeVolumeToSize(uint64_t size, DiskCache* cache, PartOperation* op, uint32_t options) override {
        auto& k = TestFSSupportClass::knobs();
        if (size < k.minimumSize || size > k.maximumSize) return false;
        PartitionMap* map = p_.partitionMap();
        if (!map) return false;
        if (cache) {
            auto h = header(*cache);
            if (!h || k.failResize) {
                reason_ = "Test filesystem resize failed";
                return false;
            }
            if (op && op->delegate()) op->delegate()->willPerformSubOperation("Resizing test filesystem");
            k.resizes++;
            if (!write(*cache, size, h->name)) return false;
        }
        return map->resizePartitionWithID(p_.partitionID(), size);
    }
    bool respondsToSetVolumeName() const override { return TestFSSupportClass::knobs().renames; }
    bool setVolumeName(const std::string& name, DiskCache* cache) override {
        if (!cache) return false;
        auto h = header(*cache);
        if (!h || TestFSSupportClass::knobs().failRename) {
            reason_ = "Test filesystem rename failed";
            return false;
        }
        return write(*cache, h->size, name);
    }
    std::string failureReason() const override { return reason_; }

private:
    std::optional<TestFSHeader> header(DiskCache& cache) {
        uint8_t b[512];
        if (!cache.readFrom(p_.base() * 512, b, sizeof b)) return std::nullopt;
        return parse(b);
    }
    bool write(DiskCache& cache, uint64_t size, const std::string& name) {
        uint8_t b[512] = {};
        std::memcpy(b, kMagic, 8);
        std::memcpy(b + 8, &size, 8);
        std::memcpy(b + 16, name.data(), std::min<size_t>(name.size(), 31));
        return cache.writeTo(p_.base() * 512, b, sizeof b);
    }

    PartitionObj& p_;
    std::optional<std::string> name_;
    std::string reason_;
};

}  // namespace

std::shared_ptr<PartitionSupportObject> TestFSSupportClass::makeSupportObject(PartitionObj& partition) const {
    return std::make_shared<TestFSObject>(partition);
}

TestFSKnobs& TestFSSupportClass::knobs() {
    static TestFSKnobs k;
    return k;
}

TestFSSupportClass& TestFSSupportClass::instance() {
    static TestFSSupportClass c;
    return c;
}

TestFSSupportClass& TestFSSupportClass::bind() {
    TestFSSupportClass& c = instance();
    PartitionSupportClass::registerClass(&c);
    knobs() = {};
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(kType, &c);
    return c;
}

void TestFSSupportClass::unbind() {
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(kType, std::string("Windows Basic Data"));
}

std::optional<TestFSHeader> readTestFS(const std::string& image, uint64_t base) {
    std::ifstream in(image, std::ios::binary);
    uint8_t b[512];
    in.seekg(static_cast<std::streamoff>(base * 512));
    if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return std::nullopt;
    return parse(b);
}

}  // namespace ctltest
