#pragma once

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "host/datamodel/UserInfo.h"
#include "host/datamodel/UserKezInfo.h"

namespace ZefCore {

// One cached user: the record and the Kez record (all zero and not valid until one arrives).
struct User {
    Data::UserInfo info;
    Data::UserKezInfo kez;
};

struct UserByUid {};
struct UserByName {};

struct UserUidKey {
    using result_type = uint64_t;
    uint64_t operator()(const boost::shared_ptr<User>& user) const { return user->info.uid; }
};

struct UserNameKey {
    using result_type = std::string;
    const std::string& operator()(const boost::shared_ptr<User>& user) const { return user->info.name; }
};

// The user cache: unique by uid, and by name, where equal names may repeat. A change of a
// record's uid or name goes through the index's modify(), never in place.
using UserCache = boost::multi_index_container<
    boost::shared_ptr<User>,
    boost::multi_index::indexed_by<
        boost::multi_index::hashed_unique<boost::multi_index::tag<UserByUid>, UserUidKey>,
        boost::multi_index::hashed_non_unique<boost::multi_index::tag<UserByName>, UserNameKey>>>;

}  // namespace ZefCore
