// The JSON reply that a point in time beyond the encoder's range turns into.
#include "platform/web/json_replies.hpp"

#include "platform/web/plain_error.hpp"

namespace selatan::web {

Reply JsonReplies::time_out_of_range(const Failure& failure) { return plain_error(500, failure.text); }

}  // namespace selatan::web
