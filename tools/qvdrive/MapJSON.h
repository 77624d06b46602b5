// The driver's description of a map: JSON (documented in tools/README.md)
// and a table for people.
#pragma once

#include <memory>
#include <string>

class PartitionMap;

// "gpt", "pc", "apple", or "none" for no map.
std::string schemeName(const PartitionMap* map);

// `scheme` is "gpt", "pc", "apple" or "none" (then `map` is null).
std::string mapJSON(const std::string& scheme, PartitionMap* map, uint32_t deviceBlockSize);
std::string mapText(const std::string& scheme, PartitionMap* map, uint32_t deviceBlockSize);
