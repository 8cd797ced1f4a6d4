#pragma once

#include <string>
#include <utility>

#include <json/value.h>

#include "schema/JsonText.h"

namespace Data {

// One statistics record made by another module, passed on as its own text.
class ZefStatsInfo {
public:
    ZefStatsInfo() = default;
    explicit ZefStatsInfo(Json::Value value) : value_(std::move(value)) {}

    const Json::Value& value() const { return value_; }
    // The record's compact text, the form of every statistics text.
    std::string toJson() const { return ZefData::jsonLine(value_); }

private:
    Json::Value value_;
};

}  // namespace Data
