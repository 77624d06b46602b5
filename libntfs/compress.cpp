// LZNT1: chunks of a 16-bit header (bit 15 compressed, low 12 bits the
// chunk's size - 3 counting the header) and flag groups of literals and
// back references whose split of displacement and length bits widens the
// displacement as the output position in the chunk grows.
#include "libntfs/compress.h"

#include <cstring>

int ntfs_lznt1_decompress_chunk(const uint8_t* chunk, uint32_t available, uint8_t* out, uint32_t out_size,
                                const uint8_t** next, uint32_t* produced) {
    if (produced) *produced = 0;
    if (available < 2 || out_size > kNTFSChunkSize) return -1;
    const uint16_t header = uint16_t(chunk[0] | (chunk[1] << 8));
    const uint32_t size = (header & 0x0FFFu) + 3;  // header included
    if (!(header & 0x8000)) {
        // Stored chunk: 4096 literal bytes.
        if ((header & 0x0FFFu) != 0x0FFF || available < 2 + kNTFSChunkSize) return -1;
        std::memcpy(out, chunk + 2, out_size);
        if (next) *next = chunk + 2 + kNTFSChunkSize;
        if (produced) *produced = out_size;
        return 0;
    }
    if (size > available) return -1;
    const uint8_t* in = chunk + 2;
    const uint8_t* end = chunk + size;
    uint32_t pos = 0;
    while (in < end && pos < out_size) {
        const uint8_t flags = *in++;
        for (int bit = 0; bit < 8 && in < end && pos < out_size; ++bit) {
            if (!(flags & (1u << bit))) {
                out[pos++] = *in++;
                continue;
            }
            if (end - in < 2 || pos == 0) return -1;
            const uint16_t token = uint16_t(in[0] | (in[1] << 8));
            in += 2;
            uint32_t length_bits = 12;
            for (uint32_t p = pos - 1; p >= 0x10; p >>= 1) --length_bits;
            const uint32_t displacement = (uint32_t(token) >> length_bits) + 1;
            uint32_t length = (token & ((1u << length_bits) - 1)) + 3;
            if (displacement > pos) return -1;
            if (length > out_size - pos) length = out_size - pos;
            for (uint32_t i = 0; i < length; ++i, ++pos) out[pos] = out[pos - displacement];
        }
    }
    if (next) *next = end;
    if (produced) *produced = pos;
    return 0;
}

int ntfs_lznt1_decompress_unit(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t out_size) {
    std::memset(out, 0, out_size);
    const uint8_t* in = data;
    const uint8_t* end = data + size;
    for (uint32_t at = 0; at < out_size && end - in >= 2; at += kNTFSChunkSize) {
        if (in[0] == 0 && in[1] == 0) break;  // no further chunks
        const uint8_t* next = nullptr;
        const uint32_t want = out_size - at < kNTFSChunkSize ? out_size - at : kNTFSChunkSize;
        if (ntfs_lznt1_decompress_chunk(in, uint32_t(end - in), out + at, want, &next) != 0) return -1;
        in = next;
    }
    return 0;
}
