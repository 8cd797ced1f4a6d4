#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "host/basekit/Logger.h"

namespace ZefCore {

// The stack the presence status is taken from: the user's choice at the bottom (type 1), the
// host's automatic status above it (type 2), and statuses caused by activities (type 3:
// applications, voice rooms, going offline) on top. Higher types stand first; within one type
// the newest stands first. The first entry is the current status.
//
// A pop that takes the front entry keeps a copy of it (the saved entry), which a failed upload
// puts back in front. Used on the logic thread only; it has no lock of its own.
class MyStatusManagement {
public:
    struct StatusEntry {
        uint32_t status = 0;
        uint32_t appId = 0;
        // 1 chosen by the user, 2 from the run mode, 3 from an activity; 0 in the saved entry
        // means none is saved.
        int32_t type = 0;

        bool operator==(const StatusEntry& other) const {
            return status == other.status && appId == other.appId && type == other.type;
        }
    };

    // The status a login resumes with by default; also the saved entry's status until the
    // first init, so that a restore before it puts back a usable choice.
    static constexpr uint32_t kDefaultStatus = 0x220A;

    // Starts again from the user's status alone.
    void init(uint32_t status, const std::string& signature) {
        entries_.clear();
        entries_.push_back(StatusEntry{status, 0, 1});
        saved_.type = 0;
        if (!signature.empty()) {
            Logger::LogA(1, "ZefUserInfo", "status_mng_init|sta=%u, sig=%s", status, signature.c_str());
        } else {
            Logger::LogA(1, "ZefUserInfo", "status_mng_init|sta=%u", status);
        }
    }

    void push(int32_t type, uint32_t status, uint32_t appId) {
        switch (type) {
            case 1:
                entries_.clear();
                entries_.push_back(StatusEntry{status, appId, 1});
                saved_.type = 0;
                return;
            case 2:
                entries_.remove_if([](const StatusEntry& e) { return e.type == 2; });
                insert(StatusEntry{status, appId, type});
                return;
            case 3:
                insert(StatusEntry{status, appId, type});
                return;
            default:
                return;
        }
    }

    // Removes the first entry of at most `type` caused by `appId`; the user's own entry stays.
    // `changed` tells whether that entry was the current one (it is then saved).
    void pop(int32_t type, uint32_t appId, bool& changed) {
        changed = false;
        if (type != 2 && type != 3) return;
        auto it = entries_.begin();
        while (it != entries_.end() && !(it->type <= type && it->appId == appId)) ++it;
        if (it == entries_.end()) return;
        if (it == entries_.begin()) {
            saved_ = *it;
            changed = true;
        }
        if (it->type != 1) entries_.erase(it);
    }

    // The current status; 0 (after a "[VERIFY]" line) while the stack is empty.
    uint32_t getCurrentData() const {
        if (entries_.empty()) {
            ZEF_VERIFY("Status Management: Status stack empty");
            return 0;
        }
        return entries_.front().status;
    }

    bool empty() const { return entries_.empty(); }

    // Puts the saved entry back in front, once.
    bool restoreSavedEntry() {
        if (saved_.type == 0) return false;
        entries_.push_front(saved_);
        saved_.type = 0;
        return true;
    }

    // Another client of the user uploaded a choice: it becomes this client's choice too, so
    // that the entries above it fall back to it when they go. Every entry of the user's choice
    // takes it (a failed upload may have put a copy in front), and so does a saved copy of one.
    // False while the stack is empty (before the first init).
    bool replaceChosen(uint32_t status) {
        if (entries_.empty()) return false;
        for (StatusEntry& entry : entries_) {
            if (entry.type == 1) entry = StatusEntry{status, 0, 1};
        }
        if (saved_.type == 1) saved_ = StatusEntry{status, 0, 1};
        return true;
    }

    std::vector<StatusEntry> entries() const { return std::vector<StatusEntry>(entries_.begin(), entries_.end()); }
    StatusEntry savedEntry() const { return saved_; }

private:
    // Before the first entry of the same or a lower type; nowhere when there is none.
    void insert(const StatusEntry& entry) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->type <= entry.type) {
                entries_.insert(it, entry);
                return;
            }
        }
    }

    std::list<StatusEntry> entries_;
    StatusEntry saved_{kDefaultStatus, 0, 1};
};

}  // namespace ZefCore
