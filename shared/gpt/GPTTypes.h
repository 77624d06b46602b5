// What the GUID scheme asks of the partition-type registry, in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/HVUUID.h"

#include "shared/model/PartitionMapClass.h"

namespace gpt_types {

// The registry's GUID for a type name.
std::optional<HVUUID> guidForType(const std::string& type);
// The registry's type name for a GUID.
std::optional<std::string> typeForGUID(const HVUUID& guid);
// The GUID of a type: the registry's, else the type read as GUID text.
std::optional<HVUUID> guidOrTextForType(const std::string& type);
// The type name of a PC code ("PC_%02x" for codes the registry lacks).
std::string typeForPCCode(uint8_t code);
// The PC code of a type name, -1 for none.
int pcCodeForType(const std::string& type);
// The registry knows the type for the scheme.
bool isKnownType(const std::string& type, PartitionTypeScheme scheme);

// The type a partition of type `type` from a map of scheme `from` gets in a
// GUID map, or none.
std::optional<std::string> mapIntoGUID(const std::string& type, PartitionTypeScheme from);

}  // namespace gpt_types
