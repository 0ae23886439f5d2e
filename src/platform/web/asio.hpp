// The one way the web layer includes Boost.Asio: Boost 1.74's Asio needs <utility> before it under g++ 12 in
// C++20 (std::exchange in awaitable.hpp).
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
