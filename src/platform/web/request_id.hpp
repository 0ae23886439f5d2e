// A request's id, sent back as X-Request-Id and written wherever the request is: the client's own when it sent a
// usable one (1 to 128 of A-Z a-z 0-9 . _ : -), so that a caller can follow its request through the logs; else a
// new one of 128 random bits in lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace selatan::web {

bool usable_request_id(std::string_view id);

// 32 hexadecimal digits from a generator of the calling thread, seeded from the system's randomness.
std::string new_request_id();

// The id of a request whose X-Request-Id field holds `sent` (empty when it sent none).
std::string request_id_for(std::string_view sent);

}  // namespace selatan::web
