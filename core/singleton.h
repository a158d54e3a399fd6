// Base of the process-wide services (CRTP: class X : public Singleton<X>).
//
// getInstance builds the one instance on first use under a once-flag, so
// concurrent first calls construct it exactly once, and returns a plain
// pointer that callers never own. An instance that was built is deleted once
// at normal process exit, through its virtual destructor; one that was never
// asked for is never built. The instance's exit step is registered only after
// its constructor has finished, so statics that the constructor brought to
// life are still alive while it is destroyed.
//
// A class with a private constructor or destructor grants access with
// `friend class KOVA::Core::Singleton<X>;`.
#pragma once

#include <memory>
#include <mutex>

namespace KOVA::Core {

template <typename T>
class Singleton {
public:
    static T* getInstance()
    {
        std::call_once(onceFlag_, [] {
            static const std::unique_ptr<T, Deleter> holder(new T());
            instance_ = holder.get();
        });
        return instance_;
    }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

protected:
    Singleton() = default;
    virtual ~Singleton() = default;

private:
    struct Deleter {
        void operator()(T* instance) const { delete instance; }
    };

    static inline std::once_flag onceFlag_;
    static inline T* instance_ = nullptr;
};

}  // namespace KOVA::Core
