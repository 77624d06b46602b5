// Where a new partition goes: the six location modes of the New Partition
// sheet, computed over a map (with the queue applied) and nothing else. Every
// free region considered is first trimmed by the map's adjustBase for the
// chosen type, so a placement judged valid lies inside what the map lets a
// new partition of that type use. Sizes and blocks count the map's blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class PartitionMap;

namespace QVPlacement {

enum Mode : int {
    BestFit = 0,        // largest free space (automatic size), else the smallest that holds the size
    BeforePartition = 1,  // ending where the chosen partition starts
    AfterPartition = 2,   // at the start of the free space after the chosen partition
    FirstFree = 3,      // at the start of the disk's first free space
    LastFree = 4,       // at the end of the disk's last free space
    AtBlock = 5,        // at the typed block
};

struct Request {
    int mode = BestFit;
    bool automaticSize = true;
    uint64_t size = 0;          // the typed size (custom size only)
    std::string type;           // the partition type
    bool otherType = false;     // typed by hand: the map must support it
    int32_t partitionIndex = -1;  // modes 1 and 2: the chosen partition's index in the map (-1 none)
    uint64_t block = 0;         // mode 5: the typed start block
    bool clamp = false;         // lower a size above the free space to it
};

// One partition the location refers to (modes 1 and 2 offer these).
struct Anchor {
    int32_t index = 0;  // in the map, counting every partition
    bool enabled = false;
};

struct Result {
    bool valid = false;
    uint64_t base = 0;
    uint64_t size = 0;
    // The size the clamp wrote back, when it lowered the typed one.
    std::optional<uint64_t> clampedSize;
    // Modes 1 and 2: every partition that can be referred to, and the one
    // chosen after disabled ones were passed over (-1: none is enabled).
    std::vector<Anchor> anchors;
    int32_t partitionIndex = -1;
};

// The partitions the location pop-up lists: every partition in map order
// but those kept out of moves (their index in the map is the item's tag).
std::vector<int32_t> anchorIndexes(const PartitionMap& map);

// The placement for the request. The map is only asked (adjustBase is a
// question that scheme maps answer without changing themselves).
Result place(PartitionMap& map, const Request& request);

// The free region holding the block, trimmed for the type; none when no free
// space holds it. The room from the block to the trimmed end is what mode 5
// can use; a block outside the trimmed region has none.
std::optional<uint64_t> roomAtBlock(PartitionMap& map, uint64_t block, const std::string& type);

// The name a new partition is offered: the default name, or "New Partition
// N" with the first N no partition of the map bears.
std::string defaultName(const PartitionMap& map);

}  // namespace QVPlacement
