#pragma once
#include <memory>

#include "libdc/LibdcTypes.h"

struct libdivecomputer_t;

// Releases a handle of the library through the table it was bound with; the table must outlive
// every handle it releases. Closing a device or a stream that fails is logged, not raised: the
// closes run on the way out of errors already being raised.
struct LibdcDeleter {
    const libdivecomputer_t* libdc = nullptr;

    void operator()(dc_iterator_t* iterator) const;
    void operator()(dc_descriptor_t* descriptor) const;
    void operator()(dc_context_t* context) const;
    void operator()(dc_buffer_t* buffer) const;
    void operator()(dc_parser_t* parser) const;
    void operator()(dc_device_t* device) const;
    // The library leaves a stream to its opener, to be closed after the device on it.
    void operator()(dc_iostream_t* stream) const;
};

// An owned handle of the library.
template <typename T>
using LibdcPtr = std::unique_ptr<T, LibdcDeleter>;

// Takes ownership of a handle the library gave; null stays empty.
template <typename T>
LibdcPtr<T> libdcOwn(const libdivecomputer_t& libdc, T* handle) {
    return LibdcPtr<T>(handle, LibdcDeleter{&libdc});
}
