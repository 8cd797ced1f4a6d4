#include "host/datamodel/ZefStatsInfo.h"

#include <json/writer.h>

namespace Data {

std::string compactStatsText(const Json::Value& value) {
    // With no indentation the writer puts nothing between tokens; its object members come in
    // the value's own order, which is by name, byte by byte.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

}  // namespace Data
