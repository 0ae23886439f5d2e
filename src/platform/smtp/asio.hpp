// The one way this layer includes Boost.Asio and its TLS streams: Boost 1.74's Asio needs
// <utility> before it under g++ 12 in C++20.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
