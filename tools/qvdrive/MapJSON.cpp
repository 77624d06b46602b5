#include "tools/qvdrive/MapJSON.h"

#include <algorithm>
#include <cstdio>

#include "shared/apple/ApplePartitionMap.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/gpt/GPTTypes.h"
#include "shared/mover/GroupPartMoveOperation.h"
#if __has_include("shared/apple/ApplePartitionMap.h")
#include "shared/apple/ApplePartitionMap.h"
#endif
#include "shared/pc/PCPartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/PartitionTypeMap.h"
#include "tools/qvdrive/JSONWriter.h"

namespace {

// One zone as the driver lists it.
struct Zone {
    int32_t id = -1;
    uint64_t base = 0, size = 0;
    std::string type, name;
    bool free = false, temporary = false;
    std::shared_ptr<GPTPartitionObj> gpt;
    std::shared_ptr<PCPartitionObj> pc;
    std::shared_ptr<ApplePartitionObj> apple;
    PartitionObjRef partition;  // real partitions only
};

std::vector<Zone> zonesOf(PartitionMap& map) {
    std::vector<Zone> out;
    for (const auto& p : map.partitions()) {
        Zone z;
        z.id = p->partitionID();
        z.base = p->base();
        z.size = p->size();
        z.type = p->type();
        z.name = p->storedName().value_or("");
        z.free = p->isFree();
        z.temporary = p->isTemporary();
        z.gpt = std::dynamic_pointer_cast<GPTPartitionObj>(p);
        z.pc = std::dynamic_pointer_cast<PCPartitionObj>(p);
        z.apple = std::dynamic_pointer_cast<ApplePartitionObj>(p);
        z.partition = p;
        out.push_back(z);
    }
    std::vector<Zone> free;
    for (const auto& r : map.freeZones()) {
        if (dynamic_cast<PartitionObj*>(r.get())) continue;  // a free partition, listed above
        Zone z;
        z.base = r->base();
        z.size = r->size();
        z.type = "Free";
        z.free = true;
        free.push_back(z);
    }
    std::sort(free.begin(), free.end(), [](const Zone& a, const Zone& b) { return a.base < b.base; });
    out.insert(out.end(), free.begin(), free.end());
    return out;
}

// The group move a map in repair state 1 keeps to finish an interrupted move.
std::shared_ptr<GroupPartMoveOperation> storedRepair(PartitionMap* map) {
    if (!map || map->repairState() != 1) return nullptr;
    if (auto* g = dynamic_cast<GPTPartitionMap*>(map)) return g->repairOperation();
#if __has_include("shared/apple/ApplePartitionMap.h")
    if (auto* a = dynamic_cast<ApplePartitionMap*>(map)) return a->repairOperation();
#endif
    return nullptr;
}

// What the partition's filesystem support says: its class, the volume's
// name, whether the volume is sound (and why not), and the size limits.
void supportMembers(JSONWriter& j, PartitionObj& p) {
    const PartitionSupportClass* c = PartitionSupportClass::supportClassForPartition(p);
    // A proxy names the class it passes the operations on to.
    auto object = c ? c->makeSupportObject(p) : nullptr;
    j.key("supportClass");
    object ? j.value(object->filesystemSupportClass().className()) : j.null();
    // The tree's name, else the object's own (an NTFS tree holds none).
    const Value name = findPropertyValueForKey(p.filesystemProperties(), kPropVolumeName);
    std::optional<std::string> volumeName;
    if (name.isString()) volumeName = name.string();
    else if (object && p.filesystemValidity() == 1) volumeName = object->volumeName();
    j.key("volumeName");
    volumeName ? j.value(*volumeName) : j.null();
    j.key("filesystemValid");
    p.filesystemValidity() == 0 ? j.null() : j.value(p.filesystemValidity() == 1);
    if (p.filesystemValidity() == 2 && c) {
        // The volume on the disk, asked again for its reason.
        if (object && object->filesystemIsValid(nullptr) == std::optional<bool>(false))
            j.member("filesystemInvalidReason", object->failureReason());
    }
    j.member("minimumSize", p.minimumSize());
    j.member("maximumSize", p.maximumSize());
}

std::string hex64(const std::array<uint8_t, 8>& a) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gpt::get64(a.data())));
    return buf;
}

std::string hex2(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", unsigned(v) & 0xFF);
    return buf;
}

void idArray(JSONWriter& j, const char* key, const std::array<int32_t, 4>& ids) {
    j.key(key);
    j.beginArray();
    for (int32_t id : ids) j.value(id);
    j.endArray();
}

std::string hex8(unsigned v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

bool isHybrid(const GPTPartitionMap& m) {
    for (int k = 1; k < 4; k++)
        if (m.mbrPartitions()[k] != -1) return true;
    return false;
}

}  // namespace

std::string mapJSON(const std::string& scheme, PartitionMap* map, uint32_t deviceBlockSize,
                    const std::vector<QueueEntry>* queue) {
    JSONWriter j;
    j.beginObject();
    j.member("scheme", scheme);
    j.member("blockSize", map ? map->blockSize() : 512u);
    j.member("realBlockSize", map ? map->realBlockSize() : deviceBlockSize);
    j.member("repairState", map ? map->repairState() : 0);
    if (map) {
        j.member("usableStart", map->usableStart());
        j.member("usableEnd", map->usableEnd());
        j.member("writable", map->isWritable());
    }
    auto* gmap = dynamic_cast<GPTPartitionMap*>(map);
    if (gmap) {
        j.member("numEntries", gmap->numEntries());
        if (gmap->headerData()) j.member("diskGUID", gpt::guid_to_string(gmap->headerData()->diskGUID()));
        j.member("diskSignature", hex8(gmap->diskSignature()));
        j.member("hybrid", isHybrid(*gmap));
    }
    if (auto* pmap = dynamic_cast<PCPartitionMap*>(map)) {
        j.member("diskSignature", hex8(pmap->diskSignature()));
        idArray(j, "mbrPartitions", pmap->mbrPartitions());
    }
    if (auto* amap = dynamic_cast<ApplePartitionMap*>(map)) {
        j.member("partMapLen", amap->partMapLen());
    }
    j.key("partitions");
    j.beginArray();
    if (map)
        for (const Zone& z : zonesOf(*map)) {
            j.beginObject();
            j.member("id", z.id);
            j.member("base", z.base);
            j.member("size", z.size);
            j.member("type", z.type);
            j.member("name", z.name);
            j.member("free", z.free);
            j.member("temporary", z.temporary);
            if (z.partition && !z.free) supportMembers(j, *z.partition);
            if (z.gpt) {
                if (auto g = gpt_types::guidOrTextForType(z.type)) j.member("typeGUID", g->description());
                if (z.gpt->uuid()) j.member("uniqueGUID", z.gpt->uuid()->description());
                if (z.gpt->partitionAttributes()) j.member("attributes", hex64(*z.gpt->partitionAttributes()));
                if (z.gpt->hasMapIndex()) j.member("mapIndex", z.gpt->mapIndex());
                j.member("reserved", z.gpt->isReserved());
                j.member("visibleInWindows", z.gpt->visibleInWindows());
                j.member("mbrType", static_cast<uint32_t>(z.gpt->mbrType()));
            }
            if (z.pc) {
                const int code = PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(z.type);
                if (code >= 0) j.member("pcType", hex2(code));
                j.member("active", z.pc->isActive());
                j.member("bootRecord", z.pc->isBootRecord());
                if (z.pc->isBootRecord()) idArray(j, "bootRecordPartitionIDs", z.pc->bootRecordPartitionIDs());
            }
            if (z.apple) {
                j.member("system", z.apple->isSystem());
                j.member("status", hex8(z.apple->partStatus()));
            }
            j.endObject();
        }
    j.endArray();
    // The interrupted move a repair would finish, or null.
    j.key("repair");
    std::shared_ptr<GroupPartMoveOperation> repair = storedRepair(map);
    const PendingRepairRef pending = map && map->repairState() == 1 ? map->pendingRepair() : nullptr;
    if (repair || pending) {
        j.beginObject();
        j.member("failedDuring", repair ? repair->command() : pending->command());
        j.member("counter", repair ? repair->repairCounter() : 0);
        j.endObject();
    } else {
        j.null();
    }
    if (queue) {
        j.key("queue");
        j.beginArray();
        for (const QueueEntry& e : *queue) {
            j.beginObject();
            j.member("descriptiveName", e.descriptiveName);
            j.member("command", e.command);
            j.key("warnings");
            j.beginArray();
            for (const std::string& w : e.warnings) j.value(w);
            j.endArray();
            j.member("visible", e.visible);
            j.endObject();
        }
        j.endArray();
    }
    j.endObject();
    return j.str() + "\n";
}

std::string mapText(const std::string& scheme, PartitionMap* map, uint32_t deviceBlockSize,
                    const std::vector<QueueEntry>* queue) {
    std::string out = "scheme " + scheme + ", block size " + std::to_string(map ? map->blockSize() : 512) +
                      ", real block size " + std::to_string(map ? map->realBlockSize() : deviceBlockSize) + "\n";
    if (!map) return out;
    out += "usable " + std::to_string(map->usableStart()) + " - " + std::to_string(map->usableEnd()) +
           ", repair state " + std::to_string(map->repairState()) + "\n";
    if (auto why = map->writeRefusal()) out += "not writable: " + *why + "\n";
    if (auto repair = storedRepair(map))
        out += "needs repair: failed during: " + repair->command() + ", counter " +
               std::to_string(repair->repairCounter()) + "\n";
    else if (map->repairState() == 1 && map->pendingRepair())
        out += "needs repair: failed during: " + map->pendingRepair()->command() + "\n";
    char line[512];
    std::snprintf(line, sizeof line, "%6s %12s %12s  %-24s %s\n", "id", "base", "size", "type", "name");
    out += line;
    for (const Zone& z : zonesOf(*map)) {
        std::string extra;
        if (z.gpt) {
            if (auto g = gpt_types::guidOrTextForType(z.type)) extra += " type " + g->description();
            if (z.gpt->uuid()) extra += " guid " + z.gpt->uuid()->description();
            if (z.gpt->partitionAttributes()) extra += " attrs " + hex64(*z.gpt->partitionAttributes());
            if (z.gpt->isReserved()) extra += " reserved";
            if (z.gpt->visibleInWindows()) extra += " visible";
        }
        if (z.pc) {
            if (z.pc->isActive()) extra += " active";
            if (z.pc->isBootRecord()) extra += " boot-record";
        }
        if (z.apple && z.apple->isSystem()) extra += " system";
        if (z.temporary) extra += " temporary";
        std::snprintf(line, sizeof line, "%6d %12llu %12llu  %-24s %s%s\n", z.id,
                      static_cast<unsigned long long>(z.base), static_cast<unsigned long long>(z.size),
                      z.type.c_str(), z.name.c_str(), extra.c_str());
        out += line;
    }
    if (queue)
        for (const QueueEntry& e : *queue) out += "queued: " + e.command + (e.visible ? "" : " (not listed)") + "\n";
    return out;
}

std::string schemeName(const PartitionMap* map) {
    if (!map) return "none";
    const std::string c = map->mapClass().className();
    if (c == "GPTPartitionMap") return "gpt";
    if (c == "PCPartitionMap") return "pc";
    if (c == "ApplePartitionMap") return "apple";
    return c;
}
