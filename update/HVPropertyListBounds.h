// A check run before the property-list library parses a document, which it
// does recursively and, for the binary form, by expanding every reference:
// - an XML property list must be well-formed (read through HVExpat, so no
//   entity may be declared) and nest no deeper than kMaximumDepth elements;
// - a binary property list ("bplist00") must have a sound trailer and offset
//   table, references to existing objects only, no cycle, strings without a
//   zero character, dictionary keys that are strings, containers nested
//   no deeper than kMaximumDepth, and must expand to no more than
//   kMaximumValues values and kMaximumBytes bytes of strings, data and
//   numbers (shared references counted every time they are referred to).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct HVPropertyListBounds {
    static constexpr size_t kMaximumDepth = 128;
    static constexpr uint64_t kMaximumValues = 1u << 18;
    static constexpr uint64_t kMaximumBytes = 64u << 20;

    // True when the data may be handed to the property-list library; else
    // false with the reason in `why`.
    static bool check(const uint8_t* bytes, size_t length, std::string* why = nullptr);
};
