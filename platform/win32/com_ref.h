// One counted reference to a COM interface: released when the holder leaves
// scope or is given another, added when it is copied.
#pragma once

#include <unknwn.h>

#include <utility>

namespace win32 {

template <class I>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference the caller owns (it is not added).
    explicit ComRef(I* adopted) noexcept : m_p(adopted) {}
    ComRef(const ComRef& other) noexcept : m_p(other.m_p) {
        if (m_p != nullptr)
            m_p->AddRef();
    }
    ComRef(ComRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~ComRef() { reset(); }

    void reset() noexcept {
        // Cleared before Release, which may end the object and re-enter here.
        if (I* p = std::exchange(m_p, nullptr))
            p->Release();
    }
    I* get() const noexcept { return m_p; }
    I* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // For an out parameter: releases what is held first.
    I** put() noexcept {
        reset();
        return &m_p;
    }
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }
    // Hands the reference to the caller.
    I* detach() noexcept { return std::exchange(m_p, nullptr); }

private:
    I* m_p = nullptr;
};

}  // namespace win32
