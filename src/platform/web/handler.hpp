// A route's handler: a coroutine that takes the request's context once routing has bound its parameters and
// gives back the reply. It runs on the I/O thread of the request's connection, among many others: it must never
// block, and awaits what it waits on (the database, a blocking call made on threads of its own).
#pragma once

#include <functional>

#include "platform/asio/asio.hpp"
#include "platform/web/context.hpp"
#include "platform/web/reply.hpp"

namespace selatan::web {

using Handler = std::function<boost::asio::awaitable<Reply>(Context&)>;

// A reply already at hand, as the outcome of a handler.
inline boost::asio::awaitable<Reply> ready(Reply reply) { co_return reply; }

}  // namespace selatan::web
