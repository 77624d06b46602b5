// Decides which form an update feed has, from its root element alone; data
// that begins with the binary property-list magic "bplist00" is a property list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum HVUpdateFeedKind {
    HVUpdateFeedUnknown = 0,
    HVUpdateFeedPropertyList = 1,
    HVUpdateFeedRSS = 2,
    HVUpdateFeedRSS1 = 3,
    HVUpdateFeedAtom = 4,
};

class HVUpdateXMLIdentifier {
public:
    static HVUpdateXMLIdentifier& identifier();
    // 0 when the data is neither XML nor a binary property list, or its root
    // is none of the known forms.
    int kindOfData(const std::vector<uint8_t>& data) const { return kindOfData(data.data(), data.size()); }
    int kindOfData(const void* bytes, size_t length) const;
};
