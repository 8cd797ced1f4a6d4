#include "runtime/autotask/AutoTaskRegistrar.h"

#include "runtime/ObjectGetters.h"

AutoTaskRegistrar::AutoTaskRegistrar(const std::string& name, AutoTask::AutoTaskCreator creator) {
    manager_ = getAutoTaskManager();
    if (!manager_) return;
    // The third argument leaves the interval to the manager's default for the name until the
    // servers configure one.
    handle_ = manager_->registerTaskCreator(name, std::move(creator), 0);
    name_ = name;
}

AutoTaskRegistrar::~AutoTaskRegistrar() {
    // Withdrawn only when this registrar's own registration was accepted: a refused one (the
    // name was taken) must not take away the registration that holds the name.
    if (manager_ && handle_) manager_->unregisterTaskCreator(name_);
    handle_.reset();
    manager_.reset();
    name_.clear();
}
