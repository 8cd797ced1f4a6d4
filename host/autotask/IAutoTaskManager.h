#pragma once

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace AutoTask {

class BaseAutoTask;

// Makes one task object from the values the manager hands over: the text, the number and the
// flag that go unchanged to BaseAutoTask's constructor (see there for what they mean).
using AutoTaskCreator =
    boost::function<boost::shared_ptr<BaseAutoTask>(const std::string& text, unsigned number, bool flag)>;

// The host's auto-task manager: runs named tasks over and over on its own thread.
//
// A module registers a creator per task name while it is loaded and withdraws it before it is
// unloaded; somebody starts a task by name, whereupon the manager makes the task with its
// creator and from then on calls its run() each time the task's isTimeToExecute() says so.
// Every operation may be called from any thread, also from inside a task's run() or a creator,
// and none throws.
class IAutoTaskManager {
public:
    virtual ~IAutoTaskManager() = default;

    // Registers the creator of the tasks of `name`. `defaultIntervalSeconds` is the interval the
    // task gets until configureTask() sets another; 0 leaves it to the host's default for the
    // name. A name that is already registered, an empty name or an empty creator is refused
    // with a log line and gives an empty handle.
    //
    // The handle stands for this one registration: releasing its last copy withdraws the
    // registration as unregisterTaskCreator() does, unless that already happened (a later
    // registration of the same name is never touched). Keep it as long as the creator is
    // meant to stay registered.
    virtual boost::shared_ptr<void> registerTaskCreator(const std::string& name, AutoTaskCreator creator,
                                                        unsigned defaultIntervalSeconds) = 0;

    // Withdraws the creator of `name` and stops and releases its task. On return the task's
    // run() is not called again, no call of the creator or of the task is under way and the
    // manager holds neither any more, so the module that made them may be unloaded. Called
    // from inside that task's own run() (or its creator) it does not wait: the task is then
    // released as soon as that call returns. False when the name is not registered.
    virtual bool unregisterTaskCreator(const std::string& name) = 0;

    // Starts the task of `name`: the manager makes it with the creator on its own thread and
    // schedules it. A name that is not registered, or whose task is already started, is logged
    // and ignored (false). A task whose creator gives nothing or throws is logged and may be
    // started again.
    virtual bool startTask(const std::string& name) = 0;

    // Sets the interval of the task of `name` in seconds: at once for a running task, and for
    // every task of that name made later (also when the name is registered after this call).
    // 0 is logged and ignored (false).
    virtual bool configureTask(const std::string& name, unsigned intervalSeconds) = 0;
};

}  // namespace AutoTask
