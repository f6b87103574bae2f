#pragma once

namespace orvi::auxiliary {

// Base of a process-wide object: T derives from singleton<T>. The object is
// built on the first call of instance() and destroyed at process exit; a
// constructor that throws leaves no object and the next call tries again.
template <typename T>
class singleton {
public:
    static T& instance()
    {
        static T object;
        return object;
    }

    singleton(const singleton&) = delete;
    singleton& operator=(const singleton&) = delete;

protected:
    singleton() = default;
    virtual ~singleton() {}
};

} // namespace orvi::auxiliary
