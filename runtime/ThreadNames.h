#pragma once

// Names of the task pool's threads. Each constant holds its own name as text. They are plain
// character arrays, so they exist before any static initialiser runs and stay valid while
// statics are destroyed at exit.

// The logic thread: every change of manager state happens here.
inline constexpr char ZEF_THREADNAME_COMMON_LOGIC[] = "ZEF_THREADNAME_COMMON_LOGIC";
// Times the delayed update notice and the forced exit after logout.
inline constexpr char ZEF_THREADNAME_TIMER[] = "ZEF_THREADNAME_TIMER";
