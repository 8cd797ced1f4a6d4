#pragma once

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "host/autotask/IAutoTaskManager.h"

// Offers one of the module's auto tasks to the host's auto-task manager for as long as it lives.
//
// The module's load-time code makes one registrar per task when the module is loaded and
// destroys them when the host withdraws the module's registrations, on the thread that does so. Without
// an auto-task manager in the registry at construction the registrar does nothing, then and
// at destruction. While it lives it keeps the manager alive.
class AutoTaskRegistrar {
public:
    AutoTaskRegistrar(const std::string& name, AutoTask::AutoTaskCreator creator);
    ~AutoTaskRegistrar();
    AutoTaskRegistrar(const AutoTaskRegistrar&) = delete;
    AutoTaskRegistrar& operator=(const AutoTaskRegistrar&) = delete;

    // Whether the manager accepted the creator.
    bool isRegistered() const { return static_cast<bool>(handle_); }
    // The registered name; empty when there was no manager.
    const std::string& name() const { return name_; }

private:
    std::shared_ptr<AutoTask::IAutoTaskManager> manager_;
    std::string name_;
    boost::shared_ptr<void> handle_;
};
