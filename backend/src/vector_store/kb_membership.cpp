// The key-to-knowledge-base table of the vector store; see kb_membership.hpp.
#include "vector_store/kb_membership.hpp"

#include <algorithm>

namespace zelvo {

void KbMembership::set_slot(std::uint64_t key, Number value)
{
    if (key >= paged_key_limit) {
        if (value == 0)
            far_keys_.erase(key);
        else
            far_keys_[key] = value;
        return;
    }
    std::size_t page = static_cast<std::size_t>(key >> page_bits);
    if (page >= pages_.size()) {
        if (value == 0) return;
        pages_.resize(page + 1);
    }
    if (!pages_[page]) {
        if (value == 0) return;
        pages_[page] = std::make_unique<Page>();
    }
    Page& p = *pages_[page];
    Number& slot = p.values[key & (page_keys - 1)];
    if (slot == 0 && value != 0) ++p.used;
    if (slot != 0 && value == 0) --p.used;
    slot = value;
    if (p.used == 0) pages_[page].reset();
}

KbMembership::Number KbMembership::number_for(std::string_view kb_id)
{
    if (auto it = numbers_.find(kb_id); it != numbers_.end()) return it->second;
    Number n;
    if (!free_numbers_.empty()) {
        n = free_numbers_.back();
        free_numbers_.pop_back();
    } else {
        n = static_cast<Number>(kbs_.size());
        kbs_.emplace_back();
    }
    kbs_[n].id = std::string(kb_id);
    numbers_.emplace(kbs_[n].id, n);
    return n;
}

void KbMembership::append(Kb& kb, std::uint64_t key)
{
    // Growing by an eighth, not by doubling, keeps the spare room of a large list small.
    if (kb.keys.size() == kb.keys.capacity()) kb.keys.reserve(kb.keys.size() + kb.keys.size() / 8 + 16);
    kb.keys.push_back(key);
}

void KbMembership::assign(std::uint64_t key, std::string_view kb_id)
{
    const Number n = number_for(kb_id);
    const Number value = slot_value(key);
    if (value == n) return;
    if (value == (n | released)) {
        set_slot(key, n);
        ++kbs_[n].live;
        return;
    }
    if (value != 0) {
        // A key that changes knowledge base (never done by the system itself) leaves its old
        // list at once, so that no list ever holds a key twice.
        Kb& old = kbs_[value & ~released];
        if (!(value & released)) --old.live;
        std::erase(old.keys, key);
    }
    set_slot(key, n);
    append(kbs_[n], key);
    ++kbs_[n].live;
}

void KbMembership::release(std::uint64_t key)
{
    const Number value = slot_value(key);
    if (value == 0 || (value & released)) return;
    set_slot(key, value | released);
    --kbs_[value].live;
    compact_if_sparse(value);
}

void KbMembership::compact_if_sparse(Number n)
{
    Kb& kb = kbs_[n];
    const std::size_t dead = kb.keys.size() - kb.live;
    // An eighth of the list at most is released keys: compacting then costs O(1) per release.
    if (dead < 16 || dead * 8 < kb.keys.size()) return;
    std::erase_if(kb.keys, [&](std::uint64_t key) {
        if (slot_value(key) == n) return false;
        set_slot(key, 0);
        return true;
    });
    kb.keys.shrink_to_fit();
}

void KbMembership::forget(std::string_view kb_id)
{
    auto it = numbers_.find(kb_id);
    if (it == numbers_.end()) return;
    const Number n = it->second;
    numbers_.erase(it);
    Kb& kb = kbs_[n];
    for (std::uint64_t key : kb.keys)
        set_slot(key, 0);
    kb = Kb{};
    free_numbers_.push_back(n);
}

KbMembership::Number KbMembership::number_of(std::string_view kb_id) const
{
    auto it = numbers_.find(kb_id);
    return it == numbers_.end() ? 0 : it->second;
}

std::string_view KbMembership::kb_id_of(Number kb) const
{
    return kb < kbs_.size() ? std::string_view(kbs_[kb].id) : std::string_view();
}

std::size_t KbMembership::count(Number kb) const
{
    return kb < kbs_.size() ? kbs_[kb].live : 0;
}

std::size_t KbMembership::memory_bytes() const
{
    std::size_t bytes = pages_.capacity() * sizeof(pages_[0]);
    for (const auto& page : pages_)
        if (page) bytes += sizeof(Page);
    bytes += kbs_.capacity() * sizeof(Kb) + free_numbers_.capacity() * sizeof(Number);
    for (const Kb& kb : kbs_) {
        bytes += kb.keys.capacity() * sizeof(std::uint64_t);
        if (kb.id.capacity() > 15) bytes += kb.id.capacity() + 1;
    }
    // A hash node: the value and the next pointer, plus one bucket pointer per node or so.
    const std::size_t node = 2 * sizeof(void*);
    bytes += numbers_.size() * (sizeof(std::pair<const std::string, Number>) + node + 16) +
             numbers_.bucket_count() * sizeof(void*);
    bytes += far_keys_.size() * (sizeof(std::pair<const std::uint64_t, Number>) + node) +
             far_keys_.bucket_count() * sizeof(void*);
    return bytes;
}

} // namespace zelvo
