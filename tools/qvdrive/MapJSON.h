// The driver's description of a map: JSON (documented in tools/README.md)
// and a table for people.
#pragma once

#include <memory>
#include <string>
#include <vector>

class PartitionMap;

// "gpt", "pc", "apple", or "none" for no map.
std::string schemeName(const PartitionMap* map);

// One queued operation as `run` lists it.
struct QueueEntry {
    std::string descriptiveName;
    std::string command;
    std::vector<std::string> warnings;
    bool visible = true;
};

// `scheme` is "gpt", "pc", "apple" or "none" (then `map` is null). With a
// queue, the JSON ends with its "queue" and the text lists it.
std::string mapJSON(const std::string& scheme, PartitionMap* map, uint32_t deviceBlockSize,
                    const std::vector<QueueEntry>* queue = nullptr);
std::string mapText(const std::string& scheme, PartitionMap* map, uint32_t deviceBlockSize,
                    const std::vector<QueueEntry>* queue = nullptr);
