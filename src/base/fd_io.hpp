// Writing whole buffers to a descriptor, restarting after EINTR and after
// short writes. The one copy for every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace plaxon {

/// Writes every byte of `bytes` to `fd` (blocking descriptors; EAGAIN is an
/// error). Error: the errno of the failed write.
Status write_all(int fd, std::string_view bytes);
Status write_all(int fd, std::span<const std::uint8_t> bytes);
Status write_all(int fd, const void* data, std::size_t size);

}  // namespace plaxon
