// The stop signals: interrupt and terminate are blocked in every thread from the start and waited for here.
#pragma once

namespace selatan::service {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it creates afterwards.
void block_stop_signals();
// Waits until SIGINT or SIGTERM arrives and returns its number.
int wait_for_stop_signal();

}  // namespace selatan::service
