// The process-wide registry of partitioning schemes: recognises the map of a
// disk by asking the schemes in order (Apple 1000, GUID 500, PC 250, larger
// first), and at start-up binds the support classes to their types.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/model/PartitionMapClass.h"

class PartitionMapDetector {
public:
    // The one detector, made on first use: registers the built-in schemes and
    // binds the support classes.
    static PartitionMapDetector& sharedPartitionMapDetector();
    // An empty detector (no schemes, no bindings).
    PartitionMapDetector() = default;

    void registerPartitionMapClass(const PartitionMapClass* mapClass);
    void unregisterPartitionMapClass(const PartitionMapClass* mapClass);
    // The first map a scheme reads, "not this scheme" when none recognises
    // the disk, or an error when a scheme's read failed (the search stops).
    // A disk that a scheme conversion left part written reads as the
    // conversion leaves it, in repair state 1 with the repair that finishes
    // it (PartitionMap::pendingRepair).
    PartitionMapReadResult detectPartitionMap(DiskCache* cache, PartitionMapDeviceRef device);
    const PartitionMapClass* partitionMapClassForName(const std::string& userVisibleName) const;
    std::vector<std::string> partitionMapNames() const;
    std::vector<const PartitionMapClass*> schemes();

    // The start-up bindings: each listed type to the support class of that
    // name, where such a class has registered itself.
    static void bindSupportClasses();
    // The scheme classes the shared detector registers; scheme sources add
    // theirs here.
    static std::vector<const PartitionMapClass*> builtInSchemes();

private:
    void sortClassesLocked();
    PartitionMapReadResult detectScheme(DiskCache* cache, const PartitionMapDeviceRef& device);

    mutable std::mutex lock_;
    std::vector<const PartitionMapClass*> partitionMapClasses_;
    std::map<std::string, const PartitionMapClass*> partitionMapMap_;
    bool isSorted_ = true;
};
