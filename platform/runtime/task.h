// The coroutine type of every asynchronous function in the application.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace harkwell::rt {

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace harkwell::rt
