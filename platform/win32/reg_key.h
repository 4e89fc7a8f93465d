// An open registry key that closes itself when it leaves scope, and a
// registry status as an HRESULT.
#pragma once

#include <windows.h>

#include <utility>

namespace win32 {

class RegKey {
public:
    RegKey() = default;
    explicit RegKey(HKEY adopted) noexcept : m_key(adopted) {}
    RegKey(RegKey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}
    RegKey& operator=(RegKey&& other) noexcept {
        if (this != &other) {
            close();
            m_key = std::exchange(other.m_key, nullptr);
        }
        return *this;
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { close(); }

    HKEY get() const noexcept { return m_key; }
    explicit operator bool() const noexcept { return m_key != nullptr; }
    // For an out parameter: closes what is held first.
    HKEY* put() noexcept {
        close();
        return &m_key;
    }
    // Closes the key now; the registry's status, ERROR_SUCCESS when none was
    // open. For callers that must know whether the close itself failed.
    LSTATUS close() noexcept {
        if (m_key == nullptr)
            return ERROR_SUCCESS;
        return ::RegCloseKey(std::exchange(m_key, nullptr));
    }

private:
    HKEY m_key = nullptr;
};

// S_OK for ERROR_SUCCESS, else the status as HRESULT_FROM_WIN32.
inline HRESULT fromWin32(LSTATUS status) noexcept {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

}  // namespace win32
