// A hold that a query's reader puts on its rows: while it is held, the connection hands the query no further row
// and reads nothing more from the server, so that the rows wait in the server and in the socket's buffers. The
// reader holds from inside its row handler and lets go whenever it has room again; both on the connection's
// executor. The query ends only once its rows are let go: its last results wait behind the hold like its rows.
#pragma once

#include <functional>
#include <utility>

namespace selatan::pg {

class RowHold {
 public:
  bool held() const { return held_; }
  // No row after the one at hand until let_go().
  void hold() { held_ = true; }
  // Rows may come again; the connection takes them up after the caller's handler returns. Once is enough: a
  // let_go() without a hold does nothing.
  void let_go() {
    if (!std::exchange(held_, false)) return;
    if (resume_) resume_();
  }

  // The connection that carries the query says here how it is told that the hold ended.
  void on_let_go(std::function<void()> resume) { resume_ = std::move(resume); }

 private:
  bool held_ = false;
  std::function<void()> resume_;
};

}  // namespace selatan::pg
