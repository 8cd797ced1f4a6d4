#pragma once

// How the host's logger (Logger.h) writes, and its developer trace.
//
// The caller formats its line without a system call and hands it to a writer thread, which
// writes what has gathered every kFlushIntervalMs. A line of level 2 or 3 is written, with
// everything before it, before the call returns; so is everything at shutdown(), at a clean exit
// and, where it is safe, on a fatal signal. A process killed outright loses at most the last
// interval of lines below level 2. Sinks run on the thread that logs, one at a time.
namespace Logger {

constexpr int kFlushIntervalMs = 100;

// Developer tracing below the detail level: formatted only while enableTrace(true); written as
// level 0 then.
constexpr int kTrace = -1;
void enableTrace(bool on);
bool traceEnabled();

// Writes every line handed over so far to the log file before it returns.
void flush();

}  // namespace Logger
