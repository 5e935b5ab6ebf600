// The registry of login tokens: token text (exact bytes) to user id, in memory only, so a restart
// signs every user out. Each operation is one short step under the registry's own mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelvo {

class LoginTokens {
public:
    void add(std::string token, std::int64_t user_id)
    {
        std::lock_guard lk(mutex_);
        tokens_.insert_or_assign(std::move(token), user_id);
    }

    std::optional<std::int64_t> look_up(std::string_view token) const
    {
        std::lock_guard lk(mutex_);
        auto it = tokens_.find(std::string(token));
        if (it == tokens_.end()) return std::nullopt;
        return it->second;
    }

    void remove(std::string_view token)
    {
        std::lock_guard lk(mutex_);
        tokens_.erase(std::string(token));
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> tokens_;
};

} // namespace zelvo
