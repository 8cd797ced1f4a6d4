#include "host/filesystem/ZefPathHelper.h"

#include "host/filesystem/PathHelper.h"

namespace ZefFile {

boost::filesystem::path ZefPathHelper::getAppMainFolder() { return fshelper::PathHelper::getAppFolder(); }

}  // namespace ZefFile
