// KbMembership: which knowledge base each index key belongs to, held in memory only.
//
// A search of one knowledge base asks it about every key the graph walk meets (one array read,
// no hashing) and, when the knowledge base is small against the index, for that knowledge
// base's own keys, so that it can be searched exactly without touching any other vector. It is
// rebuilt at every start-up from the chunk rows and kept current by the store's adds and removes
// and the callers' assignments; nothing of it is ever written to disk.
//
// Each knowledge base gets a small number (1, 2, ...); 0 stands for none. Keys below a bound
// live in pages of a flat table (4 bytes per key, a page freed when its last key leaves), keys
// above it in a hash map. Each knowledge base lists its keys; a released key stays in its list,
// marked, until the list is compacted, so a release costs O(1) and no search ever meets it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelvo {

class KbMembership {
public:
    using Number = std::uint32_t;

    // Puts the key in the knowledge base, taking it out of any other one.
    void assign(std::uint64_t key, std::string_view kb_id);
    // The key belongs to no knowledge base from now on; an unassigned key is no error.
    void release(std::uint64_t key);
    // Drops the knowledge base and every key still in it.
    void forget(std::string_view kb_id);

    // The knowledge base's number, 0 when it holds no key and never did (or was forgotten).
    Number number_of(std::string_view kb_id) const;
    // The number of the key's knowledge base, 0 for none.
    Number kb_of(std::uint64_t key) const noexcept
    {
        Number value = slot_value(key);
        return (value & released) ? 0 : value;
    }
    std::string_view kb_id_of(Number kb) const;
    // Keys currently in the knowledge base.
    std::size_t count(Number kb) const;

    // Calls visit(key) for each key of the knowledge base, in the order they were assigned.
    template <class Visit> void for_each_key(Number kb, Visit&& visit) const
    {
        if (kb == 0 || kb >= kbs_.size()) return;
        for (std::uint64_t key : kbs_[kb].keys)
            if (slot_value(key) == kb) visit(key);
    }

    // What the table holds on the heap, capacity included.
    std::size_t memory_bytes() const;

private:
    static constexpr Number released = 0x80000000u; // marks a key still listed but no longer in
    static constexpr unsigned page_bits = 10;
    static constexpr std::size_t page_keys = std::size_t(1) << page_bits;
    // Keys from here on go to far_keys_: the page directory stays at most 512 KiB.
    static constexpr std::uint64_t paged_key_limit = std::uint64_t(1) << 26;

    struct Page {
        std::array<Number, page_keys> values{};
        std::size_t used = 0; // values that are not 0
    };
    struct Kb {
        std::string id;
        std::vector<std::uint64_t> keys; // every key whose value is this number, released or not
        std::size_t live = 0;
    };
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    Number slot_value(std::uint64_t key) const noexcept
    {
        if (key < paged_key_limit) {
            std::size_t page = static_cast<std::size_t>(key >> page_bits);
            if (page >= pages_.size() || !pages_[page]) return 0;
            return pages_[page]->values[key & (page_keys - 1)];
        }
        auto it = far_keys_.find(key);
        return it == far_keys_.end() ? 0 : it->second;
    }
    void set_slot(std::uint64_t key, Number value);
    Number number_for(std::string_view kb_id);
    void append(Kb& kb, std::uint64_t key);
    void compact_if_sparse(Number kb);

    std::vector<std::unique_ptr<Page>> pages_;
    std::unordered_map<std::uint64_t, Number> far_keys_;
    std::vector<Kb> kbs_ = std::vector<Kb>(1); // kbs_[0] stands for "none" and stays empty
    std::vector<Number> free_numbers_;
    std::unordered_map<std::string, Number, IdHash, std::equal_to<>> numbers_;
};

} // namespace zelvo
