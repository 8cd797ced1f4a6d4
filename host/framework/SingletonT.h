#pragma once

#include <boost/shared_ptr.hpp>

// The one instance of T in the process. The host library that owns T defines getInstance for T
// in its own source file, so every module of the process reaches the same object; the instance
// is made on first use and never destroyed, so it outlives every module's statics. The returned
// pointer cannot be replaced through this reference.
template <class T>
class SingletonT {
public:
    static const boost::shared_ptr<T>& getInstance();
};
