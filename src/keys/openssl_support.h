#pragma once

// What the key code needs around OpenSSL's C interface: owning handles and the reason of a failure.

#include <openssl/err.h>

#include <cstdint>
#include <memory>

namespace kestro::keys::openssl {

// Frees an OpenSSL object with its own free function.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, Deleter<Free>>;

// The reason code of OpenSSL's latest failure on this thread, or -1 when it queued no reason.
inline int32_t lastErrorCode() {
    unsigned long error = ERR_peek_last_error();
    return error == 0 ? -1 : static_cast<int32_t>(ERR_GET_REASON(error));
}

}  // namespace kestro::keys::openssl
