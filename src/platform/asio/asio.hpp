// The one way our code includes Boost.Asio: this header comes before any other Boost.Asio header. Boost 1.74's
// Asio needs <utility> before it under g++ 12 in C++20 (std::exchange in awaitable.hpp). With it come the
// coroutine pieces that the layers over Asio (web, pg, smtp) share.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
