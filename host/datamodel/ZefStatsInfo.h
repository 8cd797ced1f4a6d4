#pragma once

#include <string>
#include <utility>

#include <json/value.h>

namespace Data {

// The compact form of every statistics text: no spaces or line breaks inside, the members of
// each object in ascending byte order of their names, one line feed after the whole text.
std::string compactStatsText(const Json::Value& value);

// One statistics record made by another module, passed on as its own text.
class ZefStatsInfo {
public:
    ZefStatsInfo() = default;
    explicit ZefStatsInfo(Json::Value value) : value_(std::move(value)) {}

    const Json::Value& value() const { return value_; }
    // The record's compact text.
    std::string toJson() const { return compactStatsText(value_); }

private:
    Json::Value value_;
};

}  // namespace Data
