#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

// The host's logger. A line has a level (0 detail, 1 ordinary event, 2 refused or unusual,
// 3 failure), an area tag and a message made of the system's event words
// ("on_tag_add_rep|err=%u"). Lines go to the log file in the data folder and, from level 2 up,
// to stderr. Never log a password, token, key or credential.
namespace Logger {

void LogA(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The wide form, for texts the host exchanges as wide. The compiler cannot check wide
// formats, so prefer LogA with UTF-8 arguments.
void LogW(int level, const wchar_t* tag, const wchar_t* format, ...);

// Opens (appending) the log file; until then lines go only to stderr and to the sinks.
bool init(const std::string& logFilePath);
// Closes the log file.
void shutdown();
// Lines below this level go to stderr too (default 2).
void setStderrLevel(int level);
// Lines of `tag` whose event (the message up to the first '|') is `event` go to the log file
// and the sinks only, never to stderr: expected failures that would only be noise on the
// console. clearFileOnlyEvents() undoes every such call.
void addFileOnlyEvent(const std::string& tag, const std::string& event);
void clearFileOnlyEvents();

// A sink sees every line (level, tag, message) on the thread that logs it, before the call
// returns. Sinks run under a lock of their own (not the file's), so a sink must not log, add or
// remove a sink. Used by tests to assert on event lines.
using Sink = std::function<void(int level, const std::string& tag, const std::string& message)>;
uint64_t addSink(Sink sink);
void removeSink(uint64_t id);

// The "[VERIFY]" line of a failed precondition: "%s@%s:%d %s" with the qualified function
// name, the source file, the line and the message.
void verify(const char* prettyFunction, const char* file, int line, const char* message);
// "ZefCore::HubAddon::init" out of "void ZefCore::HubAddon::init(int)".
std::string qualifiedFunctionName(const char* prettyFunction);

}  // namespace Logger

#define ZEF_VERIFY(message) ::Logger::verify(__PRETTY_FUNCTION__, __FILE__, __LINE__, (message))
