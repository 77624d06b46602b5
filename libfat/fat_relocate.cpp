/*
 * Walks the directory tree from the root and follows the cluster chains its entries name, either
 * to validate and count or to copy what lies beyond the new end. For each directory, compact()
 * reads the entries, visit() handles one, relocate_chain() follows its clusters, and
 * subdirectories lead back to compact(). Changes to entries and links still in use are queued in
 * slots_ and links_, old runs in freed_, and run() applies them only after the copies are flushed.
 * A directory's own chain must be relocated before its contents are walked, because the walk reads
 * and updates the copies.
 */
#include "libfat/fat_relocate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/HVUsedBitmap.h"
#include "libfat/fat_error.h"
#include "libfat/fat_file.h"
#include "libfat/fat_volume.h"
#include "libfat/fatbuf.h"
#include "libfsutils/cache.h"

namespace {

// Bit 0 stands for cluster 2 and each byte fills from its top bit: cluster 11 is bit 9, so byte 1,
// mask 0x40. Clusters past the bitmap's length are ignored.
void set_bits(used_bitmap& b, uint32_t first_cluster, uint32_t count, bool on) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t bit = uint64_t(first_cluster) - 2 + i;
        if (bit >= b.length) break;
        if (on)
            b.bitmap[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
        else
            b.bitmap[bit >> 3] &= uint8_t(~(0x80 >> (bit & 7)));
    }
}

int out_of_range() {
    fat_error(FAT_ERROR_INCONSISTENT, "Found FAT entry OOR");
    return -1;
}

bool is_dot(const uint8_t* raw) { return std::memcmp(raw, ".          ", 11) == 0; }
bool is_dot_dot(const uint8_t* raw) { return std::memcmp(raw, "..         ", 11) == 0; }
bool is_root(const fat_dirent& e) { return e.dir_offset == FAT_NO_ENTRY; }

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

class Relocator {
public:
    // Cluster numbers start at 2, so limit_ is the first number beyond the new end: a new count of
    // 100 keeps 2 to 101 and limit_ is 102. last_ is the highest valid number of the volume as it
    // is now.
    Relocator(fat_volume* v, used_bitmap* bits, uint32_t new_count, bool checking)
        : v_(v), fb_(v->fat), bits_(bits), limit_(new_count + 2), last_(v->bpb.cluster_count + 1),
          csize_(fat_fs_cluster_size(v)), checking_(checking) {
        if (checking_) named_.assign((uint64_t(v->bpb.cluster_count) + 7) / 8, 0);
    }

    fat_relocate_progress_fn progress = nullptr;
    void* progress_data = nullptr;
    uint32_t relocated = 0;
    bool switched = false;

    int run() {
        fat_dirent root{};
        // A fixed root area has no chain and stays in place; only a FAT32 root can move, and it
        // must do so before compact() reads it.
        root.fixed_root = fat_fs_type(v_) != FAT32;
        root.attributes = FAT_ATTR_DIRECTORY;
        root.first_cluster = root.fixed_root ? 0 : v_->bpb.root_cluster;
        root.dir_cluster = FAT_NO_ENTRY;
        root.dir_offset = FAT_NO_ENTRY;
        bool root_moved = false;
        if (!root.fixed_root && relocate_chain(&root, true, &root_moved, nullptr) != 0) return -1;
        if (compact(root, nullptr, 0) != 0) return -1;
        if (checking_) return 0;

        // 1. The copies and the chains that hold them, in every FAT copy.
        if (fatbuf_flush(fb_) != 0 || cache_flush(v_->disk) != 0) return io_failure();
        // Set before the first live link changes, so that a failure in any later write is reported
        // as one that may have left lost clusters.
        switched = true;
        // 2. Everything that names a moved run now names its copy.
        for (const Link& l : links_)
            if (fatbuf_set_locked(fb_, l.cluster, l.value) != 0) return -1;
        for (const Slot& s : slots_)
            if (fat_fs_write(v_, s.position, s.raw, 32) != 0) return io_failure();
        if (root_moved) {
            v_->bpb.root_cluster = root.first_cluster;
            v_->bpb_dirty = 1;
        }
        // The new names must be on disk before any old run is freed; otherwise a chain still named
        // there could lead into free entries.
        if (fatbuf_flush(fb_) != 0 || fat_fs_write_bpb(v_) != 0 || cache_flush(v_->disk) != 0) return io_failure();
        // 3. The old runs are free.
        fatbuf_lock(fb_);
        for (const Run& r : freed_)
            for (uint32_t x = 0; x < r.length; ++x) fatbuf_set(fb_, r.from + x, FAT_FREE);
        fatbuf_unlock(fb_);
        // An unset count stays unset, since adding to the marker would make it look like a real
        // number.
        for (const Run& r : freed_)
            if (v_->bpb.free_count != FAT_UNSET) {
                v_->bpb.free_count += r.length;
                v_->fsinfo_dirty = 1;
            }
        if (fatbuf_flush(fb_) != 0 || fat_fs_write_fsinfo(v_) != 0 || cache_flush(v_->disk) != 0)
            return io_failure();
        return 0;
    }

private:
    struct Slot {
        uint64_t position;
        uint8_t raw[32];
    };
    struct Link {
        uint32_t cluster, value;
    };
    struct Run {
        uint32_t from, length;
    };
    struct Span {
        uint64_t position;
        uint32_t length;
        bool copy;  // a new cluster nothing names yet
    };

    static int io_failure() {
        fat_error(FAT_ERROR_IO, "I/O error relocating extent (%d)", errno);
        return -1;
    }

    // Moves the parts of the entry's chain at or beyond the new end to newly
    // allocated clusters below it. The entry takes a new first cluster
    // (`changed`); other links to a copy from a cluster still named on disk
    // wait for step 2.
    int relocate_chain(fat_dirent* entry, bool directory, bool* changed, uint32_t* length) {
        uint32_t c = entry->first_cluster;
        // An entry without clusters is valid only with size 0; a size with no chain behind it is
        // damage.
        if (c == 0) {
            if (entry->size == 0) return 0;
            return out_of_range();
        }
        uint64_t count = 0;
        // The last cluster so far of the chain in its new form, 0 while there is none.
        // kept_is_copy tells whether that cluster is a new one, whose link may be changed at once.
        uint32_t last_kept = 0;
        bool kept_is_copy = false;
        for (;;) {
            if (c < 2 || c > last_) return out_of_range();
            uint32_t next = 0;
            // The result packs the run's first cluster in the low 32 bits and its length in the
            // high 32; `next` receives the entry that follows the run.
            const uint64_t run = fatbuf_run(fb_, c, &next);
            const uint32_t start = uint32_t(run);
            const uint32_t run_length = uint32_t(run >> 32);
            if (run_length == 0) return out_of_range();
            count += run_length;
            if (count > v_->bpb.cluster_count) return out_of_range();  // a loop
            if (checking_) {
                // A cluster met before: the chain loops, or two chains share it.
                for (uint32_t x = 0; x < run_length; ++x) {
                    if (named(start + x)) {
                        fat_error(FAT_ERROR_INCONSISTENT,
                                  "cluster %u is linked twice (a chain that loops or cross-linked chains)", start + x);
                        return -1;
                    }
                    name(start + x);
                }
            }
            // How many clusters at the front of the run stay. With limit_ 102, a run of 5 from
            // cluster 100 keeps 100 and 101 and moves the 3 from 102 on.
            const uint32_t keep = start < limit_ ? limit_ - start : 0;
            if (uint64_t(start) + run_length <= limit_) {
                // No link needs changing here even after a moved run, because the end of its copy
                // already took over the link to this one.
                last_kept = start + run_length - 1;
                kept_is_copy = false;
            } else if (checking_) {
                relocated += run_length - keep;
            } else {
                if (keep) {
                    last_kept = limit_ - 1;
                    kept_is_copy = false;
                }
                const uint32_t from = start + keep;
                const uint32_t moving = run_length - keep;
                uint32_t new_last = 0;
                const uint32_t first_new = copy_run(from, moving, directory, &new_last);
                if (first_new == 0) return -1;
                // The copy continues the chain as the old run did.
                if (fatbuf_set_locked(fb_, new_last, next >= FAT_EOC_MIN ? FAT_EOC : next) != 0) return -1;
                // Nothing precedes the moved run, so the entry itself must name the copy; visit()
                // or run() writes that out later.
                if (last_kept == 0) {
                    entry->first_cluster = first_new;
                    entry->cluster_high = uint16_t(first_new >> 16);
                    *changed = true;
                } else if (kept_is_copy) {
                    // The preceding copy still links to this run's old place, and as nothing on
                    // disk names that copy, its link can be corrected now.
                    if (fatbuf_set_locked(fb_, last_kept, first_new) != 0) return -1;
                } else {
                    links_.push_back({last_kept, first_new});
                }
                // Only noted: the old run stays allocated and linked until step 3, so the old
                // chain remains whole if the work stops.
                freed_.push_back({from, moving});
                last_kept = new_last;
                kept_is_copy = true;
            }
            if (next >= FAT_EOC_MIN) break;
            if (next == FAT_FREE || next == FAT_BAD || next > last_) return out_of_range();
            c = next;
        }
        if (length) *length = uint32_t(count);
        return 0;
    }

    // The clusters the chains walked so far hold (checking only).
    bool named(uint32_t cluster) const {
        // The subtraction is done in 64 bits, so a number below 2 wraps to a huge bit and fails
        // the size test.
        const uint64_t bit = uint64_t(cluster) - 2;
        return bit / 8 < named_.size() && (named_[bit / 8] & (0x80 >> (bit & 7)));
    }
    void name(uint32_t cluster) {
        const uint64_t bit = uint64_t(cluster) - 2;
        if (bit / 8 < named_.size()) named_[bit / 8] |= uint8_t(0x80 >> (bit & 7));
    }

    // Copies `moving` clusters from `from` into a new chain below the end,
    // without a sync; answers its first cluster (its last in `last`), or 0.
    uint32_t copy_run(uint32_t from, uint32_t moving, bool directory, uint32_t* last) {
        const uint32_t first_new = fatbuf_alloc_chain(fb_, 0, moving, limit_);
        if (first_new == FAT_EOC) {
            // A full volume keeps its own error code, so that the caller can tell lack of room
            // from a failed read.
            if (fat_last_error() != FAT_ERROR_FULL) fat_error(FAT_ERROR_IO, "I/O error reading the FAT");
            return 0;
        }
        // The new chain may be fragmented, so the copy goes piece by piece: 10 clusters may land
        // as runs of 6 and 4, each with its own move.
        uint32_t piece = first_new, done = 0;
        while (done < moving) {
            uint32_t after = 0;
            const uint64_t r = fatbuf_run(fb_, piece, &after);
            const uint32_t piece_length = std::min<uint32_t>(uint32_t(r >> 32), moving - done);
            if (piece_length == 0) {
                out_of_range();
                return 0;
            }
            // The cache takes disk positions, so the volume's offset is added to both ends. The
            // single flush in run() makes all pieces durable.
            if (cache_move(v_->disk, csize_, v_->offset + fat_fs_cluster_offset(v_, from + done),
                           v_->offset + fat_fs_cluster_offset(v_, piece), piece_length, BMF_NO_SYNC, nullptr,
                           nullptr, nullptr, nullptr) != 0) {
                io_failure();
                return 0;
            }
            // Only directories are read again during the walk: remap_ leads from an old cluster to
            // its copy, and copies_ tells that entries there may be written directly. File
            // clusters need neither.
            if (directory)
                for (uint32_t i = 0; i < piece_length; ++i) {
                    remap_[from + done + i] = piece + i;
                    copies_.insert(piece + i);
                }
            set_bits(*bits_, piece, piece_length, true);
            relocated += piece_length;
            if (progress) progress(relocated, progress_data);
            done += piece_length;
            *last = piece + piece_length - 1;
            piece = after;
        }
        // The bitmap shows the final state already, while the FAT entries of the old run are freed
        // only in step 3.
        set_bits(*bits_, from, moving, false);
        return first_new;
    }

    // Where the directory's bytes lie now: the fixed root area, or its
    // clusters with each moved one replaced by its copy.
    int spans_of(const fat_dirent& d, std::vector<Span>* spans) {
        const fat_bpb& b = v_->bpb;
        if (d.fixed_root) {
            // The root area follows the reserved sectors and all FAT copies: 1 reserved sector and
            // 2 copies of 200 put it at sector 401, byte 205312 with 512-byte sectors.
            const uint64_t at = (uint64_t(b.reserved_sectors) + uint64_t(b.fat_count) * b.fat_size) * b.bytes_per_sector;
            spans->push_back({at, b.root_dir_sectors * b.bytes_per_sector, false});
            return 0;
        }
        uint32_t c = d.first_cluster;
        if (c == 0) return 0;
        for (uint64_t steps = 0;; ++steps) {
            if (c < 2 || c > last_ || steps >= b.cluster_count) return out_of_range();
            uint32_t at = c;
            // A kept cluster still links to the old place of a moved one until step 2. The bytes
            // then come from the copy, but the walk goes on along the old chain, which is still
            // intact.
            if (!checking_ && c >= limit_) {
                const auto it = remap_.find(c);
                if (it == remap_.end()) return out_of_range();
                at = it->second;
            }
            spans->push_back({fat_fs_cluster_offset(v_, at), csize_, copies_.count(at) != 0});
            const uint32_t next = fatbuf_get_locked(fb_, c);
            if (next >= FAT_EOC_MIN) return 0;
            if (next == FAT_FREE || next == FAT_BAD || next > last_) return out_of_range();
            c = next;
        }
    }

    // Relocates every chain named in directory `d` (its own chain already
    // relocated) and, depth first, in its subdirectories.
    int compact(const fat_dirent& d, const fat_dirent* parent, uint32_t depth) {
        // The root is depth 0. The bound also limits the recursion, in which each level holds a
        // buffer of its own.
        if (depth > FAT_MAX_DIRECTORY_DEPTH) {
            fat_error(FAT_ERROR_TOO_DEEP, "directories nested deeper than %u levels", FAT_MAX_DIRECTORY_DEPTH);
            return -1;
        }
        std::vector<Span> spans;
        if (spans_of(d, &spans) != 0) return -1;
        ancestors_.push_back(d.first_cluster);
        std::vector<uint8_t> buffer;
        int result = 0;
        bool ended = false;
        for (const Span& s : spans) {
            if (ended || result != 0) break;
            buffer.resize(s.length);
            if (fat_fs_read(v_, s.position, buffer.data(), s.length) != 0) {
                result = io_failure();
                break;
            }
            for (uint32_t i = 0; i + 32 <= s.length && result == 0; i += 32) {
                uint8_t* raw = buffer.data() + i;
                // A zero first byte ends the directory, so the clusters after this one are not
                // read either.
                if (raw[0] == 0x00) {
                    ended = true;
                    break;
                }
                // Deleted entries and volume labels name no chain to follow. Long-name entries are
                // skipped too, as their attribute byte includes the volume label bit.
                if (raw[0] == 0xE5 || (raw[11] & FAT_ATTR_VOLUME_ID)) continue;
                result = visit(d, parent, depth, raw, s.position + i, s.copy);
            }
        }
        ancestors_.pop_back();
        return result;
    }

    int visit(const fat_dirent& d, const fat_dirent* parent, uint32_t depth, uint8_t* raw, uint64_t position,
              bool in_copy) {
        fat_dirent e;
        fat_dirent_from_disk(raw, &e);
        e.dir_cluster = d.fixed_root ? 0 : d.first_cluster;
        e.dir_offset = 0;
        bool changed = false;
        const bool dot = is_dot(raw), dot_dot = is_dot_dot(raw);
        const bool directory = (e.attributes & FAT_ATTR_DIRECTORY) != 0;
        if (dot) {
            // The directory's chain was relocated before its contents were walked, so d already
            // holds the new first cluster, which '.' has to name.
            if (e.first_cluster != d.first_cluster) {
                e.first_cluster = d.first_cluster;
                changed = true;
            }
        } else if (dot_dot) {
            if (!parent) {
                fat_error(FAT_ERROR_INCONSISTENT, "root directory with '..' entry");
                return -1;
            }
            // By the FAT convention '..' holds 0 directly below the root, even on FAT32, where the
            // root has a cluster number.
            const uint32_t want = is_root(*parent) ? 0 : parent->first_cluster;
            if (e.first_cluster != want) {
                e.first_cluster = want;
                changed = true;
            }
        } else {
            uint32_t length = 0;
            if (relocate_chain(&e, directory, &changed, directory ? nullptr : &length) != 0) return -1;
            // The chain may be longer than the size needs, but not shorter: 5000 bytes in
            // 4096-byte clusters need 2. Directories are left out, as their size field does not
            // give their length.
            if (!directory && length < ceil_div(e.size, csize_)) {
                fat_error(FAT_ERROR_INCONSISTENT, "size mismatch detected whilst compacting");
                return -1;
            }
        }
        if (changed && !checking_) {
            // The high half of the cluster number exists only on FAT32; on FAT16 these two bytes
            // are left as found.
            if (fat_fs_type(v_) == FAT32) fat_put16(raw + 20, e.first_cluster >> 16);
            fat_put16(raw + 26, e.first_cluster & 0xFFFF);
            // An entry in a copied cluster is written at once, because nothing on disk leads to it
            // yet. One in a cluster that stays is live and waits in slots_ for step 2.
            if (in_copy) {
                if (fat_fs_write(v_, position, raw, 32) != 0) return io_failure();
            } else {
                Slot s{position, {}};
                std::memcpy(s.raw, raw, 32);
                slots_.push_back(s);
            }
        }
        // Following '.' or '..' would walk back into directories already being visited.
        if (!directory || dot || dot_dot || e.first_cluster == 0) return 0;
        if (std::find(ancestors_.begin(), ancestors_.end(), e.first_cluster) != ancestors_.end()) {
            fat_error(FAT_ERROR_INCONSISTENT, "directory contains itself or a folder above it");
            return -1;
        }
        // The child gets this directory as its parent, with the first cluster after any move, for
        // its '..' entry.
        return compact(e, &d, depth + 1);
    }

    fat_volume* v_;
    fatbuf* fb_;
    used_bitmap* bits_;
    const uint32_t limit_;
    const uint32_t last_;
    const uint32_t csize_;
    const bool checking_;
    std::vector<Slot> slots_;
    std::vector<Link> links_;
    std::vector<Run> freed_;
    std::unordered_map<uint32_t, uint32_t> remap_;  // moved directory cluster -> its copy
    std::unordered_set<uint32_t> copies_;           // copies of directory clusters
    std::vector<uint32_t> ancestors_;               // first clusters of the directories being walked
    std::vector<uint8_t> named_;                    // checking: a bit per cluster some chain holds
};

}  // namespace

int fat_relocate_clusters(fat_volume* v, used_bitmap* bitmap, uint32_t new_count, bool checking,
                          fat_relocate_progress_fn progress, void* data, fat_relocate_result* result) {
    Relocator r(v, bitmap, new_count, checking);
    r.progress = progress;
    r.progress_data = data;
    const int rc = r.run();
    // Filled in on failure too, since the caller decides by `switched` whether the volume is still
    // as it was found.
    result->relocated = r.relocated;
    result->switched = r.switched;
    return rc;
}

int fat_fs_check_tree(fat_volume* v) {
    fat_relocate_result counted;
    // With the present cluster count as the new one, limit_ is last_ + 1 and no cluster counts as
    // moving. The null bitmap is allowed because a checking walk never copies a run.
    return fat_relocate_clusters(v, nullptr, v->bpb.cluster_count, true, nullptr, nullptr, &counted);
}
